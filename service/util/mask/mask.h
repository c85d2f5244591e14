#pragma once
// Masking of secrets in texts that are printed or logged: the password in the user
// information of a URL ("scheme://user:password@host...") or of a data source text
// without a scheme ("user:password@protocol(host:port)/db") becomes six asterisks.
// The user information ends at the last "@" of the address, so a password holding "?",
// "#", "/" or "@" is covered whole; an address without "@" or without a password is
// left as it is.

#include <string>
#include <string_view>

namespace service::mask {

inline constexpr std::string_view kMask = "******";

// An address value (the whole text is the address): the password of its user information
// masked. With "://" the user information starts after it, else at the start of the text.
std::string Address(std::string_view address);

// A free text such as an error message: the password of every URL in it ("://" up to the
// next blank or line end) masked.
std::string URLs(std::string_view text);

}  // namespace service::mask
