/*
 * Implements KeyTree, where a node is a leaf holding a JSON value, a list of items or a map. A map
 * keeps its members in items_ in order of first insertion, their lower-cased keys at the same
 * positions in keys_, and index_ maps each key to that position. Member and Section create members
 * as they go. SectionAt and SetDotted walk dotted keys through Section after checking the depth.
 * Take moves the tree out into a JSON value and leaves the node empty.
 */
#include "internal/app/config/formats/key_tree.h"

#include <fmt/format.h>

#include <algorithm>

#include "service/util/strings/strings.h"

namespace app::config::formats {

using service::json::Value;

using service::strings::Lower;

service::Error CheckDepth(size_t levels) {
    // Exactly kMaxDepth levels pass; one more is refused.
    if (levels <= kMaxDepth) return {};
    return service::errors::Plain(fmt::format("nesting deeper than {} levels", kMaxDepth));
}

KeyTree KeyTree::Map() {
    KeyTree t;
    t.kind_ = Kind::kMap;
    return t;
}

KeyTree KeyTree::List() {
    KeyTree t;
    t.kind_ = Kind::kList;
    return t;
}

std::string KeyTree::LeafText() const {
    // Maps, lists and null leaves give empty text; a string gives itself without quotes, any other
    // leaf its JSON text, so 8080 gives "8080".
    if (kind_ != Kind::kLeaf || leaf_.is_null()) return "";
    if (leaf_.is_string()) return leaf_.get<std::string>();
    return leaf_.dump();
}

KeyTree& KeyTree::Member(std::string_view key) {
    std::string lower = Lower(key);
    // try_emplace adds an index entry only for a new key, at position items_.size(); keys_ and
    // items_ then grow together so keys_[i] names items_[i]. A repeated key returns its existing
    // slot.
    auto [it, added] = index_.try_emplace(lower, items_.size());
    if (added) {
        keys_.push_back(std::move(lower));
        items_.emplace_back();
    }
    return items_[it->second];
}

KeyTree& KeyTree::Section(std::string_view key) {
    KeyTree& m = Member(key);
    // A scalar or list under the key is replaced by an empty map; an existing map keeps its
    // members.
    if (!m.IsMap()) m = Map();
    return m;
}

const KeyTree* KeyTree::Find(std::string_view key) const {
    // The key is lower-cased here too, so "Port" finds "port".
    auto it = index_.find(Lower(key));
    return it == index_.end() ? nullptr : &items_[it->second];
}

size_t KeyTree::Count() const {
    // This node plus every node below it: a map of two scalars gives 3.
    size_t n = 1;
    for (const auto& item : items_) n += item.Count();
    return n;
}

size_t KeyTree::Levels() const {
    // A map of maps of scalars gives 2; an empty map or list still gives 1.
    if (kind_ == Kind::kLeaf) return 0;
    size_t below = 0;
    for (const auto& item : items_) below = std::max(below, item.Levels());
    return 1 + below;
}

Value KeyTree::Take() {
    Value out;
    if (kind_ == Kind::kLeaf) {
        out = std::move(leaf_);
    } else if (kind_ == Kind::kList) {
        out = Value::array();
        out.get_ref<Value::array_t&>().reserve(items_.size());
        for (auto& item : items_) out.push_back(item.Take());
    } else {
        out = Value::object();
        // Keys are unique here, so members go to the end without the ordered map's search.
        auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
        members.reserve(keys_.size());
        // Members come out in keys_ order, that is, in the order each key was first added.
        for (size_t i = 0; i < keys_.size(); ++i) members.emplace_back(std::move(keys_[i]), items_[i].Take());
    }
    *this = KeyTree();
    return out;
}

service::Error SectionAt(KeyTree& root, std::string_view key, KeyTree*& out) {
    // For "a.b.c" parts is 3; the document's map is level 1, so 4 levels are checked before any
    // section is made.
    const size_t parts = static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1;
    if (auto err = CheckDepth(1 + parts)) return err;
    KeyTree* node = &root;
    while (true) {
        size_t dot = key.find('.');
        // With no dot left, substr takes the rest of the key as the last part and the loop ends
        // after it.
        node = &node->Section(key.substr(0, dot));
        if (dot == std::string_view::npos) break;
        key.remove_prefix(dot + 1);
    }
    out = node;
    return {};
}

service::Error SetDotted(KeyTree& root, std::string_view key, Value value) {
    // The last dot splits: "db.pool.size" gives section "db.pool" and member "size"; a key with no
    // dot is stored directly in root.
    size_t dot = key.rfind('.');
    KeyTree* parent = &root;
    if (dot != std::string_view::npos) {
        if (auto err = SectionAt(root, key.substr(0, dot), parent)) return err;
    }
    parent->Member(dot == std::string_view::npos ? key : key.substr(dot + 1)) = KeyTree(std::move(value));
    return {};
}

}  // namespace app::config::formats
