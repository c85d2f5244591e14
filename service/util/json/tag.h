#pragma once
// The tag of a record's field in its field list (json.h): its JSON name and how it is encoded,
// and whether its value is a secret.

#include <string>
#include <string_view>

namespace service::json {

struct Tag {
    std::string_view key{};  // JSON name; empty: the field's own name
    bool omitempty = false;  // left out when it holds its empty value
    bool skip = false;       // never encoded or decoded
    // A field whose text is a secret: what a print of the record shows in its place (one of
    // service/util/mask's masks); nullptr: not a secret.
    std::string (*secret)(std::string_view value) = nullptr;
};

}  // namespace service::json
