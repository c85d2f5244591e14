// The JSON reader and writer: whatever the reader accepts, the writer must write, and the
// written text must read back as the same value, also when the input goes in as a
// pre-encoded fragment and when the text is laid out over lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/util/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace json = service::json;
    using json::Value;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Value v;
    if (json::Parse(input, v)) return 0;
    // Beside the value, the input itself as a fragment: kept when it is well-formed JSON as it
    // stands (no byte that is not UTF-8, no unpaired surrogate escape, which the reader takes
    // as U+FFFD) and starts with no byte order mark (which the reader skips but is no JSON
    // token), else null.
    const bool kept = nlohmann::json::accept(input) && !input.starts_with("\xEF\xBB\xBF");
    const Value doc = Value::array({v, json::detail::RawNode(input)});
    auto [text, err] = json::Write(doc);
    if (err) return 0;  // e.g. a number the writer refuses
    // Compact and escaped, the fragment too: no line end or tab (white space between tokens,
    // or a raw control character in a string), no unescaped HTML character or line separator.
    for (char c : {'\n', '\r', '\t', '<', '>', '&'}) {
        if (text.find(c) != std::string::npos) std::abort();
    }
    if (text.find("\xE2\x80\xA8") != std::string::npos || text.find("\xE2\x80\xA9") != std::string::npos) std::abort();
    Value back;
    if (json::Parse(text, back)) std::abort();
    // Compared as plain JSON: the writer sorts the keys of an object.
    const nlohmann::json want =
        nlohmann::json::array({nlohmann::json(v), kept ? nlohmann::json(v) : nlohmann::json(nullptr)});
    if (nlohmann::json(back) != want) std::abort();
    // Laid out with white space as prefix and indent, the text still reads back the same.
    Value laid_out;
    if (json::Parse(json::Indent(text, " \r", "\t\n"), laid_out)) std::abort();
    if (nlohmann::json(laid_out) != want) std::abort();
    return 0;
}
