#pragma once
// Percent-encoding of URL parts, shared by every client that builds a URL or a form body.

#include <string>
#include <string_view>

namespace service::url {

// Percent-encoding: letters, digits, - . _ ~ and the bytes of `keep` stay, a blank becomes +
// when `blank_as_plus`, every other byte becomes % and two upper-case hexadecimal digits.
std::string Escape(std::string_view s, std::string_view keep = {}, bool blank_as_plus = false);
// Path encoding: letters, digits and - . _ ~ $ & + , / : ; = @ stay, every other byte is %XX.
std::string PathEscape(std::string_view s);
// Form encoding: letters, digits and - . _ ~ stay, a blank is +, every other byte is %XX.
std::string FormEscape(std::string_view s);

}  // namespace service::url
