// The process logger: level, formatter and output behind one lock, the text and JSON line
// formats, and the context fields.
#include "service/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "service/util/json/json.h"
#include "service/util/quote/quote.h"
#include "service/util/stdio/stdio.h"

namespace service::logger {
namespace {

// Standard output or error: every line whole under the stream's one lock, shared with every
// other writer of that stream.
struct StreamWriter : Writer {
    explicit StreamWriter(stdio::Stream stream) : stream(stream) {}
    Error Write(std::string_view line) override { return stdio::Write(stream, line); }
    stdio::Stream stream;
};

enum class Format { kText, kJSON };

// Flushes every C stdio output stream first, because std::_Exit ends the process at once without
// running atexit handlers, static destructors or any flush of its own.
void ExitProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// The one shared logger state. Level and format are atomics that are read without the lock, so
// Enabled stays cheap; out is replaced and written only while mu is held.
struct State {
    std::mutex mu;  // guards out and each write to it
    std::shared_ptr<Writer> out = Stderr();
    // The default kInfo lets info (4) and every lower-numbered level through; debug (5) and trace
    // (6) are dropped.
    std::atomic<uint32_t> level{kInfo};
    std::atomic<Format> format{Format::kText};
    std::string version;  // set once during start-up, before other tasks log
    // What Fatal calls after it writes. It is atomic so that swapping it and Fatal's load need no
    // lock.
    std::atomic<void (*)(int)> exit_fn{&ExitProcess};
};
State& S() {
    static State* s = new State();  // never destroyed: tasks may log while the process ends
    return *s;
}

// Key types in the unnamed namespace, so no other file can name them to build these PrivateKeys; a
// value stored under a public key such as the string "tag" is never read as a field.
struct TraceIDKey {};
struct UserIDKey {};
struct TagKey {};
struct StackKey {};

// A last-resort path that goes straight to standard error without the configured output or mu, and
// drops its own write error because nothing is left to report it to.
void ToStderr(std::string_view text) { static_cast<void>(Stderr()->Write(text)); }

// The array is indexed by level number, so its order must match the Level enum. Log accepts any
// int, so a number such as 7 or -1 gives "unknown".
std::string_view LevelName(int level) {
    static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
    if (level < 0 || level > kTrace) return "unknown";
    return kNames[level];
}

// The local time in RFC 3339 with whole seconds and the zone offset ("Z" for none).
std::string TimeText(std::time_t now) {
    std::tm tm{};
    // localtime_r fills the caller's tm, so concurrent Log calls share no static buffer.
    localtime_r(&now, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    // tm_gmtoff is seconds east of UTC. For example, 19800 gives 19800/3600 = 5 and (19800/60)%60
    // = 30, which is "+05:30".
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out.push_back('Z');
    } else {
        char sign = off < 0 ? '-' : '+';
        // Made positive so the divisions yield plain digits; for example, -12600 becomes "-03:30".
        if (off < 0) off = -off;
        out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
    }
    return out;
}

// ---- text lines ---------------------------------------------------------------

bool NeedsQuoting(std::string_view s) {
    // A value stays bare only if every byte is in the plain set. An empty value has no bytes and
    // is written bare as `key=`, and any non-ASCII byte forces quotes.
    for (char ch : s) {
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                     ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
        if (!plain) return true;
    }
    return false;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) out.push_back(' ');
    out.append(key);
    out.push_back('=');
    if (NeedsQuoting(value)) {
        quote::AppendQuoted(out, value, quote::Controls::kUnicode);
    } else {
        out.append(value);
    }
}

// The time, level and msg pairs always lead, and msg is left out when the message is empty. Fields
// follow in byte order, so "B" (0x42) comes before "_a" (0x5F) and "_a" before "b" (0x62).
std::string TextLine(std::string_view time, int level, std::string_view message,
                     const std::map<std::string, std::string>& fields) {
    std::string line;
    line.reserve(64 + message.size());
    AppendPair(line, "time", time);
    AppendPair(line, "level", LevelName(level));
    if (!message.empty()) AppendPair(line, "msg", message);
    for (const auto& [k, v] : fields) AppendPair(line, k, v);  // std::map: ascending byte order
    line.push_back('\n');
    return line;
}

// ---- JSON lines ---------------------------------------------------------------

Result<std::string> JSONLine(std::string_view time, int level, std::string_view message,
                             const std::map<std::string, std::string>& fields) {
    // Fields are copied so the fixed keys can be merged in. A field named time, msg or level is
    // overwritten, and unlike a text line, msg is kept even when empty.
    std::map<std::string, std::string> all = fields;
    all["time"] = time;
    all["msg"] = message;
    all["level"] = LevelName(level);
    json::Value obj = json::Value::object();
    for (auto& [k, v] : all) obj[k] = std::move(v);  // inserted in ascending byte order
    auto res = json::Write(obj);
    // The newline is added only on success; on failure Log reports the error and drops the line.
    if (!res.err) res.value.push_back('\n');
    return res;
}

}  // namespace

std::shared_ptr<Writer> Stdout() {
    // Heap-allocated and never freed, so the writer outlives static destruction; every call
    // returns the same instance.
    static auto* w = new std::shared_ptr<Writer>(std::make_shared<StreamWriter>(stdio::kOut));
    return *w;
}
std::shared_ptr<Writer> Stderr() {
    static auto* w = new std::shared_ptr<Writer>(std::make_shared<StreamWriter>(stdio::kErr));
    return *w;
}

void SetVersion(std::string v) { S().version = std::move(v); }
std::string Version() { return S().version; }

Context NewTagContext(const Context& ctx, std::string tag) {
    return ctx.WithValue(PrivateKey<TagKey>(), std::move(tag));
}
std::string FromTraceIDContext(const Context& ctx) { return ctx.Text(PrivateKey<TraceIDKey>()); }
std::string FromUserIDContext(const Context& ctx) { return ctx.Text(PrivateKey<UserIDKey>()); }
std::string FromTagContext(const Context& ctx) { return ctx.Text(PrivateKey<TagKey>()); }
// Gives an empty Error both when nothing is stored under the key and when the stored value is not
// an Error.
Error FromStackContext(const Context& ctx) {
    const std::any* v = ctx.Value(PrivateKey<StackKey>());
    if (v == nullptr) return {};
    if (const auto* e = std::any_cast<Error>(v)) return *e;
    return {};
}
Context WithFieldsForTest(const Context& ctx, std::string trace_id, std::string user_id, Error stack) {
    return ctx.WithValue(PrivateKey<TraceIDKey>(), std::move(trace_id))
        .WithValue(PrivateKey<UserIDKey>(), std::move(user_id))
        .WithValue(PrivateKey<StackKey>(), std::move(stack));
}

void SetFormatter(std::string_view format) { S().format.store(format == "json" ? Format::kJSON : Format::kText); }
void SetLevel(int64_t level) { S().level.store(static_cast<uint32_t>(level)); }
void SetOutput(std::shared_ptr<Writer> out) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().out = std::move(out);
}

// Compares as unsigned. A level set to -1 becomes 4294967295, so every level passes; a negative
// `level` passed here becomes huge and is dropped unless the logger's level is set as high.
bool Enabled(int level) { return static_cast<uint32_t>(level) <= S().level.load(std::memory_order_relaxed); }

// Formatting happens outside the lock, and mu is held only for the write, so whole lines are
// serialized but formatting is not.
void Log(int level, std::string_view message, const std::map<std::string, std::string>& fields) {
    State& s = S();
    // Checked again because Log is also called directly, not only through the formatted helpers
    // that ask first.
    if (!Enabled(level)) return;
    std::string time = TimeText(std::time(nullptr));
    Result<std::string> line;
    if (s.format.load(std::memory_order_relaxed) == Format::kJSON) {
        line = JSONLine(time, level, message, fields);
    } else {
        // Text formatting cannot fail, so only the value is set.
        line.value = TextLine(time, level, message, fields);
    }
    if (line.err) {
        ToStderr(fmt::format("Failed to obtain reader, {}\n", line.err));
        return;
    }
    Error err;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // out is read under the lock, so SetOutput cannot swap it in the middle of a write.
        err = s.out->Write(line.value);
    }
    // Reported after unlocking; ToStderr does not take mu.
    if (err) ToStderr(fmt::format("Failed to write to log, {}\n", err));
}

void Fatal(std::string_view message) {
    Log(kFatal, message);
    // Called even when the fatal line was suppressed, so by default Fatal always ends the process
    // with status 1.
    S().exit_fn.load()(1);
    std::abort();  // only reached when a test seam returns
}

void SetExitFunctionForTest(void (*exit_fn)(int)) { S().exit_fn.store(exit_fn != nullptr ? exit_fn : &ExitProcess); }

Entry WithContext(const Context& ctx) {
    // The version is read now, while the level, format and output are read only when a line is
    // written; "version" is present even when empty.
    std::map<std::string, std::string> fields{{"version", S().version}};
    if (auto v = FromTraceIDContext(ctx); !v.empty()) fields["trace_id"] = std::move(v);
    if (auto v = FromUserIDContext(ctx); !v.empty()) fields["user_id"] = std::move(v);
    if (auto v = FromTagContext(ctx); !v.empty()) fields["tag"] = std::move(v);
    // The error's verbose text is stored under "stack".
    if (Error e = FromStackContext(ctx)) fields["stack"] = e.Verbose();
    return Entry(std::move(fields));
}

}  // namespace service::logger
