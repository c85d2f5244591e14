#include "internal/app/config/config.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "internal/app/config/decode.h"
#include "internal/app/config/reader.h"
#include "service/util/json/json.h"
#include "service/util/mask/mask.h"
#include "service/util/stdio/stdio.h"

namespace app::config {

Config C;

namespace {

// Puts the mask of each field marked secret in its tag in place of its value, in nested
// records too.
struct MaskSecrets {
    template <class M>
    void operator()(std::string_view, M& m, service::json::Tag tag = {}) {
        if constexpr (std::is_same_v<M, std::string>) {
            if (tag.secret != nullptr) m = tag.secret(m);
        } else if constexpr (service::json::Record<M>) {
            M::Fields(m, *this);
        }
    }
};

// Writes a configuration failure the way the plain process logger does and exits.
[[noreturn]] void Die(const std::string& message) {
    std::time_t now = std::time(nullptr);
    std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(now), message);
    (void)service::stdio::Write(service::stdio::kErr, line);
    std::exit(1);
}

}  // namespace

service::Error Load(const std::vector<std::string>& paths, Config& out) {
    Reader reader;
    for (const auto& path : paths) reader.UsePath(path);
    auto [tree, err] = reader.ReadInConfig();
    if (err) return service::errors::Wrap("Fatal error config file:  " + err.Text(), err);
    ApplyEnvOverride(tree);
    Config decoded;
    if (auto derr = WeakDecode(tree, decoded)) {
        return service::errors::Wrap("unable to decode into struct:  " + derr.Text(), derr);
    }
    out = std::move(decoded);
    return {};
}

void MustLoad(const std::vector<std::string>& paths) {
    static std::once_flag once;
    std::call_once(once, [&] {
        if (auto err = Load(paths, C)) Die(err.Text());
    });
}

service::Result<std::string> MaskedJSON(const Config& c) {
    Config m = c;
    MaskSecrets masks;
    Config::Fields(m, masks);
    auto printed = service::json::MarshalIndent(m, "", " ");
    // Any other address a text holds, with its user information, shows no password either.
    printed.value = service::mask::URLs(printed.value);
    return printed;
}

void PrintWithJSON() {
    if (!C.PrintConfig) return;
    auto [text, err] = MaskedJSON(C);
    std::string out = err ? "[CONFIG] JSON marshal error: " + err.Text() : text + "\n";
    (void)service::stdio::Write(service::stdio::kOut, out);
}

}  // namespace app::config
