#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/app/config/formats/key_tree.h"
#include "internal/app/config/formats/parsers.h"

namespace app::config::formats {

using service::Result;
using service::errors::Plain;
using service::json::Value;

namespace {

// Values that the anchors of one document may keep, and values that its aliases may copy;
// a document past either (an alias bomb, anchors nested around a large node) is refused.
constexpr size_t kMaxAliasValues = 100000;

Value YamlScalar(const std::string& tag, const std::string& s) {
    if (tag == "!") return s;  // quoted: always a text
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    int64_t i = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return i;
    uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return u;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        if (auto r = std::from_chars(b + 2, e, u, s[1] == 'x' ? 16 : 8); r.ec == std::errc() && r.ptr == e) return u;
    }
    if (s.find_first_of(".eE") != std::string::npos) {
        double d = 0;
        if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e) return d;
    }
    return s;
}

// Builds the key tree from the parser's events: aliases copy their anchor's value (within
// kMaxAliasValues), the merge key "<<" adds the members of its map or maps that the map does
// not give itself (an earlier map of a list before a later one), and the expanded tree, every
// alias and merged member in place, nests within kMaxDepth.
class YamlBuilder final : public YAML::EventHandler {
  public:
    // The document's root; null for an empty document.
    KeyTree root;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Add(KeyTree(), "", false, anchor, mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw YAML::ParserException(mark, "alias to a node that encloses it");
        aliased_ += it->second.count;
        if (aliased_ > kMaxAliasValues) {
            throw YAML::ParserException(mark, fmt::format("aliases expand to more than {} values", kMaxAliasValues));
        }
        // A copy nests its anchor's levels below the place it goes to; a key is only a text,
        // and merged members are counted where they are merged.
        if (!stack_.empty() && !(stack_.back().node.IsMap() && (!stack_.back().has_key || stack_.back().merge))) {
            Deep(stack_.size() + it->second.levels, mark);
        }
        Add(it->second.tree, it->second.text, false, YAML::NullAnchor, mark);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Add(KeyTree(YamlScalar(tag, value)), value, tag == "?" && value == "<<", anchor, mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        Open(KeyTree::List(), anchor, mark);
    }
    void OnSequenceEnd() override { Close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        Open(KeyTree::Map(), anchor, mark);
    }
    void OnMapEnd() override {
        Frame& f = stack_.back();
        for (const KeyTree& source : f.merges) {
            for (size_t i = 0; i < source.Keys().size(); ++i) {
                if (f.node.Find(source.Keys()[i]) != nullptr) continue;
                Deep(stack_.size() + source.Items()[i].Levels(), f.mark);
                f.node.Member(source.Keys()[i]) = source.Items()[i];
            }
        }
        Close();
    }

  private:
    struct Frame {
        KeyTree node;
        YAML::anchor_t anchor = YAML::NullAnchor;
        YAML::Mark mark;
        bool has_key = false;  // a map's key waits for its value
        bool merge = false;    // that key is "<<"
        std::string key;
        std::vector<KeyTree> merges;
    };
    struct Anchored {
        KeyTree tree;
        size_t count = 0;
        size_t levels = 0;  // of maps and lists in the tree
        std::string text;   // a scalar's text, for an alias used as a key
    };

    // Refuses a tree that would nest `levels` levels.
    static void Deep(size_t levels, const YAML::Mark& mark) {
        if (auto err = CheckDepth(levels)) throw YAML::ParserException(mark, err.Text());
    }

    void Open(KeyTree node, YAML::anchor_t anchor, const YAML::Mark& mark) {
        Deep(stack_.size() + 1, mark);
        Frame f;
        f.node = std::move(node);
        f.anchor = anchor;
        f.mark = mark;
        stack_.push_back(std::move(f));
    }

    void Close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Add(std::move(f.node), "", false, f.anchor, f.mark);
    }

    // A complete node: text is a scalar's text (a map key uses it), merge_key tells the key "<<".
    void Add(KeyTree node, const std::string& text, bool merge_key, YAML::anchor_t anchor, const YAML::Mark& mark) {
        if (anchor != YAML::NullAnchor) {
            // Each anchor keeps a copy of its node, so anchors nested around one node keep it
            // many times over.
            const size_t count = node.Count();
            anchored_ += count;
            if (anchored_ > kMaxAliasValues) {
                throw YAML::ParserException(mark, fmt::format("anchors hold more than {} values", kMaxAliasValues));
            }
            anchors_[anchor] = Anchored{node, count, node.Levels(), text};
        }
        if (stack_.empty()) {
            root = std::move(node);
            return;
        }
        Frame& f = stack_.back();
        if (f.node.IsList()) {
            f.node.Push(std::move(node));
        } else if (!f.has_key) {
            f.has_key = true;
            f.merge = merge_key;
            f.key = text;
        } else if (f.merge) {
            f.has_key = false;
            if (node.IsMap()) {
                f.merges.push_back(std::move(node));
                return;
            }
            bool maps = node.IsList();
            for (const KeyTree& item : node.Items()) maps = maps && item.IsMap();
            if (!maps) throw YAML::ParserException(mark, "the merge key << needs a map or a list of maps");
            for (const KeyTree& item : node.Items()) f.merges.push_back(item);
        } else {
            f.has_key = false;
            f.node.Member(f.key) = std::move(node);
        }
    }

    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    size_t anchored_ = 0;  // values the anchors keep
    size_t aliased_ = 0;   // values the aliases copied
};

}  // namespace

Result<Value> ParseYaml(std::string_view text) {
    try {
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        YamlBuilder builder;
        parser.HandleNextDocument(builder);
        Value v = builder.root.Take();
        if (v.is_null()) v = Value::object();
        if (!v.is_object()) return {{}, Plain("the document is not a map of keys")};
        return {std::move(v), {}};
    } catch (const std::exception& e) {
        return {{}, Plain(e.what())};
    }
}

}  // namespace app::config::formats
