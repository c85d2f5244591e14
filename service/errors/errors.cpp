#include "service/errors/errors.h"

#define BOOST_STACKTRACE_USE_NOOP_IF_UNSUPPORTED
#include <boost/stacktrace.hpp>
#include <sstream>

namespace service::errors {
namespace {

class PlainCause final : public Cause {
  public:
    explicit PlainCause(std::string text) : text_(std::move(text)) {}
    std::string Text() const override { return text_; }

  private:
    std::string text_;
};

class StackCause final : public Cause {
  public:
    StackCause(std::string text, boost::stacktrace::stacktrace stack)
        : text_(std::move(text)), stack_(std::move(stack)) {}
    std::string Text() const override { return text_; }
    std::string Verbose() const override {
        std::ostringstream out;
        out << text_;
        for (const auto& frame : stack_) {
            out << "\n" << frame;
        }
        return out.str();
    }

  private:
    std::string text_;
    boost::stacktrace::stacktrace stack_;
};

}  // namespace

Error New(std::string message) {
    // Skip this function's own frame.
    return Error(std::make_shared<StackCause>(std::move(message), boost::stacktrace::stacktrace(1, 32)));
}

Error Plain(std::string message) { return Error(std::make_shared<PlainCause>(std::move(message))); }

}  // namespace service::errors
