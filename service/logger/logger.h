#pragma once
// The logging front of the one process-wide logger: levels, context fields and the
// package-level logging functions. Safe for concurrent use; each line is written whole.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace service::logger {

// Level numbers: a line is written when its level is <= the logger's level.
enum Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// A byte sink for log lines. Write receives one whole line (ending in '\n').
class Writer {
  public:
    virtual ~Writer() = default;
    virtual Error Write(std::string_view line) = 0;
};

// Standard output and standard error, written through service::stdio, so a line of the
// logger and one of any other writer of the stream never mix.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

void SetVersion(std::string v);
std::string Version();

Context NewTagContext(const Context& ctx, std::string tag);
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
// The error stored under the stack key, or an empty Error.
Error FromStackContext(const Context& ctx);
// Test seam: stores a trace id, a user id and an error under the private keys (nothing in
// the product stores them).
Context WithFieldsForTest(const Context& ctx, std::string trace_id, std::string user_id, Error stack);

// "json" (exactly) selects JSON lines; anything else text lines.
void SetFormatter(std::string_view format);
// Stored as an unsigned 32-bit number without a range check (negative enables every level).
void SetLevel(int64_t level);
void SetOutput(std::shared_ptr<Writer> out);

// Whether a line of `level` is written now; the formatted logging functions ask before they
// format, so a suppressed line costs no formatting.
bool Enabled(int level);

// Writes one message at `level` with the given fields (no-op when the level suppresses it).
void Log(int level, std::string_view message, const std::map<std::string, std::string>& fields = {});

// Writes at fatal level (when enabled) and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Test seam: replaces what Fatal calls after writing (default: flush stdio and end the
// process at once with the status; nullptr restores it). Never used by the product.
void SetExitFunctionForTest(void (*exit_fn)(int));

// A log entry bound to a context, carrying its fields. The logger's level, formatter and
// output are read when a line is written, not when the entry is made.
class Entry {
  public:
    explicit Entry(std::map<std::string, std::string> fields) : fields_(std::move(fields)) {}

    template <class... A>
    void Errorf(fmt::format_string<A...> f, A&&... a) const {
        if (Enabled(kError)) Log(kError, fmt::format(f, std::forward<A>(a)...), fields_);
    }
    template <class... A>
    void Warnf(fmt::format_string<A...> f, A&&... a) const {
        if (Enabled(kWarning)) Log(kWarning, fmt::format(f, std::forward<A>(a)...), fields_);
    }
    template <class... A>
    void Infof(fmt::format_string<A...> f, A&&... a) const {
        if (Enabled(kInfo)) Log(kInfo, fmt::format(f, std::forward<A>(a)...), fields_);
    }
    template <class... A>
    void Debugf(fmt::format_string<A...> f, A&&... a) const {
        if (Enabled(kDebug)) Log(kDebug, fmt::format(f, std::forward<A>(a)...), fields_);
    }
    // Logs a text as it is (never read as a format).
    void Error(std::string_view message) const { Log(kError, message, fields_); }
    void Info(std::string_view message) const { Log(kInfo, message, fields_); }

    const std::map<std::string, std::string>& Fields() const { return fields_; }

  private:
    std::map<std::string, std::string> fields_;
};

// An entry carrying "version" always and "trace_id", "user_id", "tag", "stack" when the
// context holds them.
Entry WithContext(const Context& ctx = Context::Background());

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(kDebug)) Log(kDebug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(kInfo)) Log(kInfo, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(kError)) Log(kError, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    Fatal(Enabled(kFatal) ? fmt::format(f, std::forward<A>(a)...) : std::string());
}

}  // namespace service::logger
