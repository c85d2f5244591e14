#pragma once
// The error that pairs a message with an application code and an HTTP status, and the
// predefined values made once at start-up.

#include <cstdint>
#include <string>
#include <utility>

#include "service/errors/errors.h"

namespace service::errors {

class ResponseError final : public Cause {
  public:
    int64_t Code = 0;
    std::string Message;
    int64_t StatusCode = 0;
    Error ERR;  // a wrapped cause, may be empty
    std::string Key;

    // The wrapped cause's text when set, else Message.
    std::string Text() const override { return ERR ? ERR.Text() : Message; }
    const Cause* Wrapped() const noexcept override { return ERR.GetCause().get(); }
};

// A ResponseError with the given code, status and formatted message (msg is always a format).
template <class... A>
Error NewResponse(int64_t code, int64_t status_code, fmt::format_string<A...> msg, A&&... args) {
    auto e = std::make_shared<ResponseError>();
    e->Code = code;
    e->StatusCode = status_code;
    e->Message = fmt::format(msg, std::forward<A>(args)...);
    return Error(std::move(e));
}

template <class... A>
Error New400Response(fmt::format_string<A...> msg, A&&... args) {
    return NewResponse(400, 400, msg, std::forward<A>(args)...);
}

extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace service::errors
