#include "internal/app/config/config.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal/app/config/decode.h"
#include "internal/app/config/reader.h"
#include "service/logger/logger.h"
#include "service/util/mask/mask.h"

namespace app::config {

Config C;

namespace {

void MaskSecret(std::string& s) {
    if (!s.empty()) s = service::mask::kMask;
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
    MaskSecret(m.Mysql.Password);
    MaskSecret(m.Oracle.Password);
    MaskSecret(m.Redis.Password);
    MaskSecret(m.MQTT.Password);
    MaskSecret(m.RabbitMQ.Password);
    MaskSecret(m.TSDB.Influx.Password);
    MaskSecret(m.TSDB.Influx2.Password);
    MaskSecret(m.TSDB.Influx2.Token);
    m.Mongo.Addr = service::mask::URL(m.Mongo.Addr, service::mask::kMongoSchemes);
    m.TSDB.Taos.Addr = service::mask::DataSource(m.TSDB.Taos.Addr);
    m.TSDB.Influx.Addr = service::mask::URL(m.TSDB.Influx.Addr, service::mask::kHTTPSchemes);
    m.TSDB.Influx2.Addr = service::mask::URL(m.TSDB.Influx2.Addr, service::mask::kHTTPSchemes);
    auto printed = service::json::MarshalIndent(m, "", " ");
    // Any other address a text holds, with its user information, shows no password either.
    printed.value = service::mask::URLs(printed.value);
    return printed;
}

void PrintWithJSON() {
    if (!C.PrintConfig) return;
    auto [text, err] = MaskedJSON(C);
    std::string out = err ? "[CONFIG] JSON marshal error: " + err.Text() : text + "\n";
    (void)service::logger::Stdout()->Write(out);
}

}  // namespace app::config
