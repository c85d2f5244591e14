// Minimal placeholder implementation; the full formatter lives here.
#include "service/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace service::logger {
namespace {
struct FdWriter : Writer {
    explicit FdWriter(int fd) : fd(fd) {}
    Error Write(std::string_view line) override {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) return errors::Plain("write failed");
        return {};
    }
    int fd;
};
struct State {
    std::mutex mu;
    std::shared_ptr<Writer> out = Stderr();
    std::atomic<uint32_t> level{kInfo};
    std::string version;
    void (*exit_fn)(int) = &std::exit;
};
State& S() {
    static State s;
    return s;
}
struct TraceIDKey {};
struct UserIDKey {};
struct TagKey {};
struct StackKey {};
}  // namespace

std::shared_ptr<Writer> Stdout() {
    static auto w = std::make_shared<FdWriter>(1);
    return w;
}
std::shared_ptr<Writer> Stderr() {
    static auto w = std::make_shared<FdWriter>(2);
    return w;
}
void SetVersion(std::string v) { S().version = std::move(v); }
std::string Version() { return S().version; }
Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithValue(PrivateKey<TagKey>(), std::move(tag)); }
std::string FromTraceIDContext(const Context& ctx) { return ctx.Text(PrivateKey<TraceIDKey>()); }
std::string FromUserIDContext(const Context& ctx) { return ctx.Text(PrivateKey<UserIDKey>()); }
std::string FromTagContext(const Context& ctx) { return ctx.Text(PrivateKey<TagKey>()); }
Error FromStackContext(const Context& ctx) {
    const std::any* v = ctx.Value(PrivateKey<StackKey>());
    if (v == nullptr) return {};
    if (const auto* e = std::any_cast<Error>(v)) return *e;
    return {};
}
void SetFormatter(std::string_view) {}
void SetLevel(int64_t level) { S().level.store(static_cast<uint32_t>(level)); }
void SetOutput(std::shared_ptr<Writer> out) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().out = std::move(out);
}
void Log(int level, std::string_view message, const std::map<std::string, std::string>& fields) {
    if (static_cast<uint32_t>(level) > S().level.load()) return;
    std::string line = fmt::format("level={} msg=\"{}\"", level, message);
    for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, v);
    line += "\n";
    std::lock_guard<std::mutex> lock(S().mu);
    S().out->Write(line);
}
void Fatal(std::string_view message) {
    Log(kFatal, message);
    S().exit_fn(1);
    std::abort();
}
void SetExitFunctionForTest(void (*exit_fn)(int)) { S().exit_fn = exit_fn; }
Entry WithContext(const Context& ctx) {
    std::map<std::string, std::string> fields{{"version", S().version}};
    if (auto t = FromTagContext(ctx); !t.empty()) fields["tag"] = t;
    return Entry(std::move(fields));
}
}  // namespace service::logger
