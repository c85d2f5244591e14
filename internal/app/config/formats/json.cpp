/*
 * Parses JSON text into the value tree by taking the library's SAX events and building a KeyTree,
 * so keys are lower-cased and a repeated key replaces its earlier value in place. JsonBuilder
 * keeps a stack of open maps and lists beside the pending key of each. Every finished value goes
 * into the innermost open container, or becomes the root when none is open. Depth is checked at
 * each open, so a text that nests too deep stops the parse there. A failed text whose bytes are
 * not all UTF-8 is parsed once more with those bytes replaced, and the result must be an object.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/app/config/formats/key_tree.h"
#include "internal/app/config/formats/parsers.h"
#include "service/util/utf8/utf8.h"

namespace app::config::formats {

using service::Result;
using service::errors::Plain;
using service::json::Value;

namespace {

// Builds the key tree from the JSON parser's events, refusing nesting past kMaxDepth.
class JsonBuilder final : public nlohmann::json_sax<Value> {
  public:
    // The whole document once its outermost value is added.
    KeyTree root;
    // Text of the first failure, read by ParseJson.
    std::string error;
    // Tells ParseJson the failure was nesting, so the retry with replaced bytes is skipped.
    bool too_deep = false;

    bool null() override { return Add(KeyTree()); }
    bool boolean(bool v) override { return Add(KeyTree(Value(v))); }
    bool number_integer(number_integer_t v) override { return Add(KeyTree(Value(v))); }
    bool number_unsigned(number_unsigned_t v) override { return Add(KeyTree(Value(v))); }
    bool number_float(number_float_t v, const string_t&) override { return Add(KeyTree(Value(v))); }
    bool string(string_t& v) override { return Add(KeyTree(Value(std::move(v)))); }
    bool binary(binary_t&) override { return Add(KeyTree()); }
    bool start_object(std::size_t) override { return Open(KeyTree::Map()); }
    // The key waits in keys_ until its value arrives; Add then stores the value under it.
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(KeyTree::List()); }
    bool end_array() override { return Close(); }
    // Returning false stops the parse; the library's own message is kept behind "json: ".
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = fmt::format("json: {}", e.what());
        return false;
    }

  private:
    bool Open(KeyTree node) {
        // The container would stand at level stack_.size() + 1; with kMaxDepth levels open, one
        // more is refused.
        if (auto err = CheckDepth(stack_.size() + 1)) {
            error = "json: " + err.Text();
            too_deep = true;
            return false;
        }
        stack_.push_back(std::move(node));
        keys_.emplace_back();
        return true;
    }
    bool Close() {
        // A container joins its parent only when it closes, so a parent never holds a half-built
        // child.
        KeyTree node = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return Add(std::move(node));
    }
    bool Add(KeyTree node) {
        // With nothing open, the value is the whole document.
        if (stack_.empty()) {
            root = std::move(node);
        } else if (stack_.back().IsList()) {
            stack_.back().Push(std::move(node));
        } else {
            // Member lower-cases the key, so "Port" after "port" replaces the earlier value at its
            // first position.
            stack_.back().Member(keys_.back()) = std::move(node);
        }
        return true;
    }

    std::vector<KeyTree> stack_;
    std::vector<std::string> keys_;  // the pending key of each open map
};

}  // namespace

Result<Value> ParseJson(std::string_view text) {
    JsonBuilder builder;
    // False when the text is not valid JSON or a callback returned false.
    if (!Value::sax_parse(text.begin(), text.end(), &builder)) {
        // Bytes that are not UTF-8 read as U+FFFD instead of failing the whole text.
        if (builder.too_deep || service::utf8::Valid(text)) {
            return {{}, Plain(builder.error)};
        }
        std::string fixed = service::utf8::ReplaceInvalid(text);
        // A fresh builder drops the partial tree, the stack and the error of the first try.
        builder = JsonBuilder();
        if (!Value::sax_parse(fixed.begin(), fixed.end(), &builder)) return {{}, Plain(builder.error)};
    }
    // A top-level array or scalar is refused.
    if (!builder.root.IsMap()) return {{}, Plain("the document is not an object")};
    return {builder.root.Take(), {}};
}

}  // namespace app::config::formats
