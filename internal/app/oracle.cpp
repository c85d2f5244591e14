/*
 * Opens the engine on the Oracle URL built from the settings, applies the pool limits that are
 * set, pings it and switches the echo on. The result carries a clean-up that closes the engine and
 * writes any close error to the sink.
 */
#include "internal/app/oracle.h"

#include <fmt/format.h>

#include "internal/app/oracle_url.h"

namespace app {

service::Opened<SqlEngine> InitOracle(const config::Oracle& c, EchoSink out) {
    auto target = ParseOracleURL(OracleURL(c));
    if (target.err) return {nullptr, nullptr, target.err};
    auto opened = SqlEngine::Open("oracle", OracleConnectionString(target.value), out);
    if (opened.err) return {nullptr, nullptr, opened.err};
    std::shared_ptr<SqlEngine> engine = opened.value;
    std::function<void()> cleanup = [engine, out]() noexcept {
        try {
            if (auto err = engine->Close()) out(fmt::format("oracle close error: {}\n", err.Text()));
        } catch (...) {
        }
    };
    if (c.MaxOpenConns != 0) engine->SetMaxOpenConns(static_cast<int>(c.MaxOpenConns));
    if (c.MaxIdleConns != 0) engine->SetMaxIdleConns(static_cast<int>(c.MaxIdleConns));
    // A failed ping still hands back the clean-up, because the engine is open and the caller must
    // close it.
    if (auto err = engine->Ping()) return {nullptr, cleanup, err};
    engine->ShowSQL(true);
    return {engine, cleanup, {}};
}

}  // namespace app
