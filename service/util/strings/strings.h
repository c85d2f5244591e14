#pragma once
// Text helpers shared by the whole service: ASCII case for selectors, header names and keys
// (only ASCII letters change case, every other byte stays as it is), trimming, splitting and
// joining.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service::strings {

// s with its ASCII letters in upper case.
std::string Upper(std::string_view s);

// s with its ASCII letters in lower case.
std::string Lower(std::string_view s);

// Whether a and b are equal when the case of ASCII letters is ignored.
bool EqualFold(std::string_view a, std::string_view b);

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// s without the leading and trailing bytes that `cutset` holds.
constexpr std::string_view Trim(std::string_view s, std::string_view cutset = kSpace) {
    const size_t first = s.find_first_not_of(cutset);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

// s without the trailing bytes that `cutset` holds.
constexpr std::string_view TrimRight(std::string_view s, std::string_view cutset = kSpace) {
    const size_t last = s.find_last_not_of(cutset);
    return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// The parts of s between the separators: n < 0 splits at every separator, n == 0 gives no
// parts, n > 0 at most n parts, the last holding the rest. The parts view s.
std::vector<std::string_view> SplitN(std::string_view s, char sep, int64_t n);

// The parts of s between every separator: one more than there are separators (the empty
// text gives one empty part).
inline std::vector<std::string_view> Split(std::string_view s, char sep) { return SplitN(s, sep, -1); }

// The items one after the other, `sep` between each two; no items give the empty text.
template <class Items>
std::string Join(const Items& items, std::string_view sep) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += sep;
        out += item;
        first = false;
    }
    return out;
}

}  // namespace service::strings
