/*
 * TextCause is the one Cause made here. New gives it a recorded stack, while Plain and Wrap give
 * it none. Its Wrapped exposes the kept error's cause so that Error::As can walk the chain.
 */
#include "service/errors/errors.h"

#define BOOST_STACKTRACE_USE_NOOP_IF_UNSUPPORTED
#include <boost/stacktrace.hpp>
#include <optional>
#include <sstream>

namespace service::errors {
namespace {

// A text, the call stack where it was made when recorded, and the error it was made from.
class TextCause final : public Cause {
  public:
    TextCause(std::string text, std::optional<boost::stacktrace::stacktrace> stack, Error wrapped)
        : text_(std::move(text)), stack_(std::move(stack)), wrapped_(std::move(wrapped)) {}
    std::string Text() const override { return text_; }
    std::string Verbose() const override {
        // Without a stack, the detailed form equals the text.
        if (!stack_) return text_;
        std::ostringstream out;
        out << text_;
        for (const auto& frame : *stack_) {
            out << "\n" << frame;
        }
        return out.str();
    }
    // The pointer lives as long as wrapped_, that is as long as this cause.
    const Cause* Wrapped() const noexcept override { return wrapped_.GetCause().get(); }

  private:
    std::string text_;
    std::optional<boost::stacktrace::stacktrace> stack_;
    Error wrapped_;
};

}  // namespace

Error New(std::string message, Error cause) {
    // Skip this function's own frame.
    return Error(
        std::make_shared<TextCause>(std::move(message), boost::stacktrace::stacktrace(1, 32), std::move(cause)));
}

// An empty cause makes Wrapped return nullptr.
Error Plain(std::string message) { return Wrap(std::move(message), Error()); }

Error Wrap(std::string text, Error cause) {
    return Error(std::make_shared<TextCause>(std::move(text), std::nullopt, std::move(cause)));
}

}  // namespace service::errors
