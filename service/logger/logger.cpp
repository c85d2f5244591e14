// The process logger: level, formatter and output behind one lock, the text and JSON line
// formats, and the context fields.
#include "service/logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "service/util/json/json.h"

namespace service::logger {
namespace {

struct FdWriter : Writer {
    explicit FdWriter(int fd) : fd(fd) {}
    Error Write(std::string_view line) override {
        while (!line.empty()) {
            ssize_t n = ::write(fd, line.data(), line.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errors::Plain(fmt::format("write: {}", std::strerror(errno)));
            }
            line.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }
    int fd;
};

enum class Format { kText, kJSON };

void ExitProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

struct State {
    std::mutex mu;  // guards out and each write to it
    std::shared_ptr<Writer> out = Stderr();
    std::atomic<uint32_t> level{kInfo};
    std::atomic<Format> format{Format::kText};
    std::string version;  // set once during start-up, before other tasks log
    std::atomic<void (*)(int)> exit_fn{&ExitProcess};
};
State& S() {
    static State* s = new State();  // never destroyed: tasks may log while the process ends
    return *s;
}

struct TraceIDKey {};
struct UserIDKey {};
struct TagKey {};
struct StackKey {};

void ToStderr(std::string_view text) { static_cast<void>(Stderr()->Write(text)); }

std::string_view LevelName(int level) {
    static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
    if (level < 0 || level > kTrace) return "unknown";
    return kNames[level];
}

// The local time in RFC 3339 with whole seconds and the zone offset ("Z" for none).
std::string TimeText(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out.push_back('Z');
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
    }
    return out;
}

// ---- text lines ---------------------------------------------------------------

bool NeedsQuoting(std::string_view s) {
    for (char ch : s) {
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                     ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
        if (!plain) return true;
    }
    return false;
}

// Characters written as \u escapes inside a quoted value although they are valid: controls,
// separators and invisible format characters, private use and non-characters.
bool Printable(uint32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r < 0x7F) return true;
    struct Range {
        uint32_t lo, hi;
    };
    static constexpr Range kHidden[] = {
        {0x00A0, 0x00A0},    {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},    {0x1680, 0x1680}, {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},    {0x2066, 0x206F}, {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
        {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& range : kHidden) {
        if (r >= range.lo && r <= range.hi) return false;
    }
    return (r & 0xFFFE) != 0xFFFE;
}

// A double-quoted literal with backslash escapes; printable non-ASCII text stays as it is.
void AppendQuoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        uint32_t r = 0;
        size_t n = json::DecodeUtf8(s, i, r);
        if (n == 0) {  // a byte outside UTF-8
            auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
            ++i;
            continue;
        }
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (Printable(r)) {
            out.append(s.data() + i, n);
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < 0x20 || r == 0x7F) {
                        out += "\\x";
                        out.push_back(kHex[r >> 4]);
                        out.push_back(kHex[r & 0xF]);
                    } else if (r < 0x10000) {
                        out += fmt::format("\\u{:04x}", r);
                    } else {
                        out += fmt::format("\\U{:08x}", r);
                    }
            }
        }
        i += n;
    }
    out.push_back('"');
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) out.push_back(' ');
    out.append(key);
    out.push_back('=');
    if (NeedsQuoting(value)) {
        AppendQuoted(out, value);
    } else {
        out.append(value);
    }
}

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
    std::map<std::string, std::string> all = fields;
    all["time"] = time;
    all["msg"] = message;
    all["level"] = LevelName(level);
    json::Value obj = json::Value::object();
    for (auto& [k, v] : all) obj[k] = std::move(v);  // inserted in ascending byte order
    auto res = json::Write(obj);
    if (!res.err) res.value.push_back('\n');
    return res;
}

}  // namespace

std::shared_ptr<Writer> Stdout() {
    static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(1));
    return *w;
}
std::shared_ptr<Writer> Stderr() {
    static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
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

void Log(int level, std::string_view message, const std::map<std::string, std::string>& fields) {
    State& s = S();
    if (static_cast<uint32_t>(level) > s.level.load(std::memory_order_relaxed)) return;
    std::string time = TimeText(std::time(nullptr));
    Result<std::string> line;
    if (s.format.load(std::memory_order_relaxed) == Format::kJSON) {
        line = JSONLine(time, level, message, fields);
    } else {
        line.value = TextLine(time, level, message, fields);
    }
    if (line.err) {
        ToStderr(fmt::format("Failed to obtain reader, {}\n", line.err));
        return;
    }
    Error err;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        err = s.out->Write(line.value);
    }
    if (err) ToStderr(fmt::format("Failed to write to log, {}\n", err));
}

void Fatal(std::string_view message) {
    Log(kFatal, message);
    S().exit_fn.load()(1);
    std::abort();  // only reached when a test seam returns
}

void SetExitFunctionForTest(void (*exit_fn)(int)) { S().exit_fn.store(exit_fn != nullptr ? exit_fn : &ExitProcess); }

Entry WithContext(const Context& ctx) {
    std::map<std::string, std::string> fields{{"version", S().version}};
    if (auto v = FromTraceIDContext(ctx); !v.empty()) fields["trace_id"] = std::move(v);
    if (auto v = FromUserIDContext(ctx); !v.empty()) fields["user_id"] = std::move(v);
    if (auto v = FromTagContext(ctx); !v.empty()) fields["tag"] = std::move(v);
    if (Error e = FromStackContext(ctx)) fields["stack"] = e.Verbose();
    return Entry(std::move(fields));
}

}  // namespace service::logger
