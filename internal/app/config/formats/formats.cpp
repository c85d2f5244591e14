#include "internal/app/config/formats/formats.h"

#include <fmt/format.h>

#include "internal/app/config/formats/parsers.h"
#include "service/util/quote/quote.h"

namespace app::config::formats {

using service::Result;
using service::json::Value;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Format {
    std::string name;
    Result<Value> (*parse)(std::string_view text);
};

// Every name with its parser, in the order of Names(). fuzz/CMakeLists.txt reads this table
// (one `{"name", Parser},` per line) and makes one harness per parser, named after its first
// name.
const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = {
        {"json", ParseJson},
        {"toml", ParseToml},
        {"yaml", ParseYaml},
        {"yml", ParseYaml},
        {"properties", ParseProperties},
        {"props", ParseProperties},
        {"prop", ParseProperties},
        {"hcl", ParseHcl},
        {"tfvars", ParseHcl},
        {"dotenv", ParseDotenv},
        {"env", ParseDotenv},
        {"ini", ParseIni},
    };
    return formats;
}

const Format* Find(std::string_view name) {
    for (const auto& f : Formats()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

const std::vector<std::string>& Names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& f : Formats()) out.push_back(f.name);
        return out;
    }();
    return names;
}

service::Error CheckName(std::string_view name) {
    if (Find(name) != nullptr) return {};
    return service::errors::Plain(fmt::format("Unsupported Config Type {}", service::quote::Quote(name)));
}

Result<Value> ParseText(std::string_view name, std::string_view text) {
    const Format* f = Find(name);
    if (f == nullptr) return {{}, CheckName(name)};
    // A file edited by hand may start with a UTF-8 byte order mark: no format's first key.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return f->parse(text);
}

}  // namespace app::config::formats
