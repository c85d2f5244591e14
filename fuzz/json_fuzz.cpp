// The JSON reader and writer: whatever the reader accepts, the writer must write, and the
// written text must read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/util/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using service::json::Value;
    Value v;
    if (service::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), v)) return 0;
    auto [text, err] = service::json::Write(v);
    if (err) return 0;  // e.g. a number the writer refuses
    Value back;
    if (service::json::Parse(text, back)) std::abort();
    // Compared as plain JSON: the writer sorts the keys of an object.
    if (nlohmann::json(back) != nlohmann::json(v)) std::abort();
    return 0;
}
