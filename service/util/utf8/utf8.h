#pragma once
// UTF-8 reading and writing, shared by the JSON writer, the quoting of texts, the XML reader
// and the configuration readers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service::utf8 {

inline constexpr uint32_t kBadRune = 0xFFFD;

// Decodes the character starting at s[i] (i < s.size()) into rune and returns its length
// in bytes, or 0 (rune = kBadRune) when s[i] does not start a valid UTF-8 sequence.
size_t Decode(std::string_view s, size_t i, uint32_t& rune);

// Appends the UTF-8 bytes of a character (rune <= 0x10FFFF).
void Append(std::string& out, uint32_t rune);

// True when every byte of s belongs to a valid UTF-8 sequence.
bool Valid(std::string_view s);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD, as decoding a JSON
// text does with such bytes inside strings.
std::string ReplaceInvalid(std::string_view s);

}  // namespace service::utf8
