#include "service/util/mask/mask.h"

#include "service/util/strings/strings.h"

namespace service::mask {

namespace {

// Masks the password of the user information that starts at start in s and ends at the
// last "@" before end.
void MaskUserInfo(std::string& s, size_t start, size_t end) {
    std::string_view span = std::string_view(s).substr(start, end - start);
    size_t at = span.rfind('@');
    if (at == std::string_view::npos) return;
    size_t colon = span.substr(0, at).find(':');
    if (colon == std::string_view::npos) return;
    s.replace(start + colon + 1, at - colon - 1, kMask);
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

}  // namespace service::mask
