#pragma once
// Case helpers for selectors, header names and keys: only ASCII letters change case, every
// other byte stays as it is.

#include <string>
#include <string_view>

namespace service::strings {

// s with its ASCII letters in upper case.
std::string Upper(std::string_view s);

// s with its ASCII letters in lower case.
std::string Lower(std::string_view s);

// Whether a and b are equal when the case of ASCII letters is ignored.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace service::strings
