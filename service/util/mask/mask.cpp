#include "service/util/mask/mask.h"

#include <algorithm>
#include <utility>

#include "service/util/strings/strings.h"

namespace service::mask {

namespace {

// Where the password of the user information that starts at start in s and ends at the last
// "@" before end lies: its offset and length, or npos.
std::pair<size_t, size_t> FindPassword(std::string_view s, size_t start, size_t end) {
    std::string_view span = s.substr(start, end - start);
    size_t at = span.rfind('@');
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    size_t colon = span.substr(0, at).find(':');
    if (colon == std::string_view::npos) return {std::string_view::npos, 0};
    return {start + colon + 1, at - colon - 1};
}

// Masks the password of the user information that starts at start in s and ends at the
// last "@" before end.
void MaskUserInfo(std::string& s, size_t start, size_t end) {
    auto [pos, len] = FindPassword(s, start, end);
    if (pos != std::string::npos) s.replace(pos, len, kMask);
}

// The length of the longest start of text that occurs somewhere in secret.
size_t LongestPiece(std::string_view text, std::string_view secret) {
    size_t n = 0;
    while (n < text.size() && secret.find(text.substr(0, n + 1)) != std::string_view::npos) ++n;
    return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

size_t SchemeLength(std::string_view s, std::span<const std::string_view> schemes) {
    for (std::string_view scheme : schemes) {
        if (s.size() >= scheme.size() + 3 && strings::EqualFold(s.substr(0, scheme.size()), scheme) &&
            s.substr(scheme.size(), 3) == "://") {
            return scheme.size() + 3;
        }
    }
    return 0;
}

std::string URL(std::string_view address, std::span<const std::string_view> schemes) {
    std::string out(address);
    MaskUserInfo(out, SchemeLength(out, schemes), out.size());
    return out;
}

std::string DataSource(std::string_view address) {
    std::string out(address);
    MaskUserInfo(out, 0, out.size());
    return out;
}

std::string Whole(std::string_view value) { return value.empty() ? std::string() : std::string(kMask); }

std::string MongoAddress(std::string_view address) { return URL(address, kMongoSchemes); }

std::string HTTPAddress(std::string_view address) { return URL(address, kHTTPSchemes); }

std::string URLs(std::string_view text) {
    std::string out(text);
    for (size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
        size_t start = scheme + 3;
        size_t end = start;
        while (end < out.size() && !IsBlank(out[end])) ++end;
        MaskUserInfo(out, start, end);
    }
    return out;
}

std::string_view URLPassword(std::string_view address, std::span<const std::string_view> schemes) {
    auto [pos, len] = FindPassword(address, SchemeLength(address, schemes), address.size());
    return pos == std::string_view::npos ? std::string_view() : address.substr(pos, len);
}

std::string Fragments(std::string_view text, std::span<const std::string> secrets) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t cut = 0;
        for (const std::string& secret : secrets) {
            if (secret.empty()) continue;
            size_t n = LongestPiece(text.substr(i), secret);
            if (n >= std::min(kMinFragment, secret.size())) cut = std::max(cut, n);
        }
        if (cut > 0) {
            out += kMask;
            i += cut;
        } else {
            out += text[i++];
        }
    }
    return URLs(out);
}

}  // namespace service::mask
