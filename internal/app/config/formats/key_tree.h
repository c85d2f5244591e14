#pragma once
// The key tree every configuration parser builds. A map finds a member by its key in
// constant time; keys are kept in lower case (every key of a configuration is), and a
// later value under a key replaces the earlier one in its place. Parsers keep nesting
// within kMaxDepth levels through CheckDepth, made before a level past the limit is built.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/app/config/formats/formats.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config::formats {

// The one check of every parser, made before a level past the limit is built: nothing for a
// tree that nests `levels` levels within kMaxDepth, else "nesting deeper than 256 levels".
service::Error CheckDepth(size_t levels);

class KeyTree {
  public:
    KeyTree() = default;  // null
    explicit KeyTree(service::json::Value leaf) : leaf_(std::move(leaf)) {}
    static KeyTree Map();
    static KeyTree List();

    bool IsMap() const { return kind_ == Kind::kMap; }
    bool IsList() const { return kind_ == Kind::kList; }
    // The text of a scalar leaf (numbers and flags as written by JSON), empty otherwise.
    std::string LeafText() const;

    // Map members: the member under key (lower-cased), added as null at the end when missing.
    KeyTree& Member(std::string_view key);
    // The member under key made an empty map unless it is a map already.
    KeyTree& Section(std::string_view key);
    const KeyTree* Find(std::string_view key) const;
    const std::vector<std::string>& Keys() const { return keys_; }
    // Map values beside Keys(), or the items of a list.
    const std::vector<KeyTree>& Items() const { return items_; }

    void Push(KeyTree item) { items_.push_back(std::move(item)); }

    // Values in the tree, this one included.
    size_t Count() const;
    // Levels of maps and lists the tree nests: 0 for a scalar, 1 for a map of scalars.
    size_t Levels() const;
    // The value tree; this one is left empty.
    service::json::Value Take();

  private:
    enum class Kind { kLeaf, kList, kMap };
    Kind kind_ = Kind::kLeaf;
    service::json::Value leaf_;
    std::vector<std::string> keys_;
    std::vector<KeyTree> items_;
    std::unordered_map<std::string, size_t> index_;
};

// The section a dotted key names below root, made on the way; a value that stood where a
// section is needed gives way to the section. The section of a key of n parts lies n levels
// below the document's map; a key too deep for that is refused before anything is made.
service::Error SectionAt(KeyTree& root, std::string_view key, KeyTree*& out);

// Stores value under a dotted key (see SectionAt).
service::Error SetDotted(KeyTree& root, std::string_view key, service::json::Value value);

}  // namespace app::config::formats
