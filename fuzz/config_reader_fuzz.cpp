// Configuration files of one type (chosen at build time through QAVTOR_FUZZ_CONFIG_TYPE) go
// through its parser, the decoding into the configuration record and its masked print, the
// way a start-up takes them. A failure must come back as an error, never as an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/app/config/config.h"
#include "internal/app/config/decode.h"
#include "internal/app/config/formats/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [tree, err] = app::config::formats::ParseText(QAVTOR_FUZZ_CONFIG_TYPE, text);
    if (err) return 0;
    app::config::Config decoded;
    if (app::config::WeakDecode(tree, decoded)) return 0;
    (void)app::config::MaskedJSON(decoded);
    return 0;
}
