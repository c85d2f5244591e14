#pragma once
// Error values: an empty Error means success. Errors are passed up beside results
// instead of being thrown across components.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace service::errors {

// What an error carries. Subclasses (ResponseError and the connectors' own kinds)
// add fields; Error holds one through a shared pointer, so copies compare by identity.
class Cause {
  public:
    virtual ~Cause() = default;
    // The error's text ("%s" / "%v").
    virtual std::string Text() const = 0;
    // The detailed form ("%+v"): for errors made by New, the text followed by the call stack.
    virtual std::string Verbose() const { return Text(); }
    // The cause this one was made from (see Wrap), or nullptr. It lives as long as this one.
    virtual const Cause* Wrapped() const noexcept { return nullptr; }
};

class [[nodiscard]] Error {
  public:
    Error() = default;  // no error
    explicit Error(std::shared_ptr<const Cause> cause) : cause_(std::move(cause)) {}

    explicit operator bool() const noexcept { return cause_ != nullptr; }
    bool Ok() const noexcept { return cause_ == nullptr; }

    // The error's text; empty for no error.
    std::string Text() const { return cause_ ? cause_->Text() : std::string(); }
    // The "%+v" form.
    std::string Verbose() const { return cause_ ? cause_->Verbose() : std::string(); }

    // Identity: true when both hold the very same cause (a distinguished error such as
    // the Redis nil reply), or both are empty.
    bool Is(const Error& other) const noexcept { return cause_ == other.cause_; }
    friend bool operator==(const Error& a, const Error& b) noexcept { return a.cause_ == b.cause_; }

    const std::shared_ptr<const Cause>& GetCause() const noexcept { return cause_; }

    // The first cause of the given kind down the chain of wrapped errors (this one first),
    // or nullptr.
    template <class T>
    const T* As() const noexcept {
        for (const Cause* c = cause_.get(); c != nullptr; c = c->Wrapped()) {
            if (const auto* t = dynamic_cast<const T*>(c)) return t;
        }
        return nullptr;
    }

  private:
    std::shared_ptr<const Cause> cause_;
};

// Errors made from another keep it beneath them: As looks through them to it, so a time-out
// stays a time-out however often it is wrapped. The text is exactly the one given (as a rule
// a message followed by the cause's text); identity (Is, ==) is the new error's own. An empty
// cause gives the same error as the constructor without one.

// An error whose text is `message` unchanged (never a format) and which records the
// call stack where it was made; "%+v" shows the message followed by that stack. It keeps
// `cause` when given.
Error New(std::string message, Error cause = {});

// A plain error with the given text and no recorded stack.
Error Plain(std::string message);

// A plain error from a format (fmt syntax).
template <class... A>
Error Errorf(fmt::format_string<A...> format, A&&... args) {
    return Plain(fmt::format(format, std::forward<A>(args)...));
}

// As Plain, keeping cause.
Error Wrap(std::string text, Error cause);

// As Errorf, keeping cause.
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> format, A&&... args) {
    return Wrap(fmt::format(format, std::forward<A>(args)...), std::move(cause));
}

}  // namespace service::errors

namespace service {
using errors::Error;

// A value beside an error, the usual result of an operation that yields something.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
};
}  // namespace service

// "{}" writes the error's text, "{:+}" the detailed form ("%+v").
template <>
struct fmt::formatter<service::errors::Error> {
    bool verbose = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '+') {
            verbose = true;
            ++it;
        }
        return it;
    }
    template <class FormatContext>
    auto format(const service::errors::Error& e, FormatContext& ctx) const {
        std::string s = verbose ? e.Verbose() : e.Text();
        return fmt::format_to(ctx.out(), "{}", s);
    }
};
