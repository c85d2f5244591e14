#include "internal/app/config/config.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal/app/config/decode.h"
#include "internal/app/config/reader.h"

namespace app::config {

Config C;

namespace {

constexpr const char* kMask = "******";

void MaskSecret(std::string& s) {
    if (!s.empty()) s = kMask;
}

// Masks the password in the user information of a connection URI (scheme://user:password@hosts/...).
// The user information ends at the last at sign before the query, so a password holding an
// unescaped slash or at sign is still covered whole.
void MaskURIPassword(std::string& uri) {
    size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return;
    size_t start = scheme + 3;
    size_t query = uri.find('?', start);
    std::string_view rest = std::string_view(uri).substr(start, query == std::string::npos ? query : query - start);
    size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return;
    size_t colon = rest.substr(0, at).find(':');
    if (colon == std::string_view::npos) return;
    uri.replace(start + colon + 1, at - colon - 1, kMask);
}

// Writes a configuration failure the way the plain process logger does and exits.
[[noreturn]] void Die(const std::string& message) {
    std::time_t now = std::time(nullptr);
    std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(now), message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

service::Error Load(const std::vector<std::string>& paths, Config& out) {
    Reader reader;
    for (const auto& path : paths) reader.UsePath(path);
    auto [tree, err] = reader.ReadInConfig();
    if (err) return service::errors::Plain("Fatal error config file:  " + err.Text());
    ApplyEnvOverride(tree);
    Config decoded;
    if (auto derr = WeakDecode(tree, decoded)) {
        return service::errors::Plain("unable to decode into struct:  " + derr.Text());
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
    MaskSecret(m.Mysql.Password);
    MaskSecret(m.Oracle.Password);
    MaskSecret(m.Redis.Password);
    MaskSecret(m.MQTT.Password);
    MaskSecret(m.RabbitMQ.Password);
    MaskSecret(m.TSDB.Influx.Password);
    MaskSecret(m.TSDB.Influx2.Password);
    MaskSecret(m.TSDB.Influx2.Token);
    MaskURIPassword(m.Mongo.Addr);
    return service::json::MarshalIndent(m, "", " ");
}

void PrintWithJSON() {
    if (!C.PrintConfig) return;
    auto [text, err] = MaskedJSON(C);
    std::string out = err ? "[CONFIG] JSON marshal error: " + err.Text() : text + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace app::config
