// The masks of secrets: any text goes through every mask without a crash or a read out of
// bounds, and an address of each kind built around a user name and a password from the input
// comes back with the whole password inside the one masked part.
//
// Input: the first byte chooses the kind and the text around the user information; the rest
// is the user name, a 0 byte, and the password (without a 0 byte, all of it is the password
// and the user name is "u").
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/util/mask/mask.h"

namespace {

namespace mask = service::mask;

// Whether masked is text with exactly one part replaced by the mask, and that part covers
// text[begin, end).
bool Covers(std::string_view text, std::string_view masked, size_t begin, size_t end) {
    if (masked.size() < mask::kMask.size() || text.size() + mask::kMask.size() < masked.size()) return false;
    const size_t removed = text.size() + mask::kMask.size() - masked.size();  // bytes the mask took
    for (size_t at = masked.find(mask::kMask); at != std::string_view::npos && at <= begin;
         at = masked.find(mask::kMask, at + 1)) {
        if (at + removed >= end && masked.substr(0, at) == text.substr(0, at) &&
            masked.substr(at + mask::kMask.size()) == text.substr(at + removed)) {
            return true;
        }
    }
    return false;
}

bool HasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

constexpr std::array<std::string_view, 4> kMongoTails = {"@h1:27017,h2/db?replicaSet=r", "@[::1]:27017",
                                                         "@h/db?authSource=admin&x=a@b:c", "@"};
constexpr std::array<std::string_view, 4> kHTTPTails = {"@h:8086", "@[::1]:8086/x?a=b", "@h/p@q:r", "@"};
constexpr std::array<std::string_view, 4> kTaosTails = {"@http(127.0.0.1:6041)/demo", "@tcp(h:6030)/db?tz=UTC", "@/db",
                                                        "@"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)mask::URL(input, mask::kMongoSchemes);
    (void)mask::URL(input, mask::kHTTPSchemes);
    (void)mask::DataSource(input);
    (void)mask::URLs(input);
    if (input.empty()) return 0;

    const unsigned choice = static_cast<unsigned char>(input[0]);
    std::string_view rest = input.substr(1);
    std::string_view user = "u", password = rest;
    if (size_t zero = rest.find('\0'); zero != std::string_view::npos) {
        user = rest.substr(0, zero);
        password = rest.substr(zero + 1);
    }
    const size_t variant = (choice / 8) % 4;
    std::string head, tail;
    std::string masked;
    switch (choice % 8) {
        case 0:
        case 1:
        case 2: {  // MongoDB URI: with either scheme or without one
            static constexpr std::array<std::string_view, 3> kHeads = {"mongodb://", "mongodb+srv://", ""};
            head = std::string(kHeads[choice % 8]) + std::string(user) + ":";
            tail = kMongoTails[variant];
            // A user name spelling a scheme before a password starting with "//" reads as a
            // URI without a password: not what was built.
            if (choice % 8 == 2 && mask::SchemeLength(head + std::string(password), mask::kMongoSchemes)) return 0;
            masked = mask::URL(head + std::string(password) + tail, mask::kMongoSchemes);
            break;
        }
        case 3:
        case 4:
        case 5: {  // InfluxDB server address
            static constexpr std::array<std::string_view, 3> kHeads = {"http://", "HTTPS://", ""};
            head = std::string(kHeads[choice % 8 - 3]) + std::string(user) + ":";
            tail = kHTTPTails[variant];
            // Likewise.
            if (choice % 8 == 5 && mask::SchemeLength(head + std::string(password), mask::kHTTPSchemes)) return 0;
            masked = mask::URL(head + std::string(password) + tail, mask::kHTTPSchemes);
            break;
        }
        case 6: {  // TDengine data source text
            head = std::string(user) + ":";
            tail = kTaosTails[variant];
            masked = mask::DataSource(head + std::string(password) + tail);
            break;
        }
        default: {  // a URL in a free text, which ends at a blank
            if (HasBlank(user) || HasBlank(password)) return 0;
            static constexpr std::array<std::string_view, 4> kBefore = {"", "dial ", "GET \"", "x a://b@c "};
            static constexpr std::array<std::string_view, 4> kAfter = {"", "\": refused", "\nnext u:p@h", " x"};
            head = std::string(kBefore[variant]) + "mongodb://" + std::string(user) + ":";
            tail = "@h:27017" + std::string(kAfter[(choice / 32) % 4]);
            masked = mask::URLs(head + std::string(password) + tail);
        }
    }
    const std::string text = head + std::string(password) + tail;
    if (!Covers(text, masked, head.size(), head.size() + password.size())) std::abort();
    return 0;
}
