#include "internal/app/config/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <unordered_map>

#include "internal/app/config/key_tree.h"
#include "internal/app/config/text_formats.h"
#include "service/util/quote/quote.h"
#include "service/util/strings/strings.h"
#include "service/util/utf8/utf8.h"

namespace app::config {

using service::Error;
using service::Result;
using service::errors::Plain;
using service::json::Value;

const std::vector<std::string>& SupportedExts() {
    static const std::vector<std::string> exts = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                                  "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
    return exts;
}

std::string Quote(std::string_view s) { return service::quote::Quote(s); }

namespace {

// "$HOME" at the start becomes the home folder; $NAME and ${NAME} become the variable's value.
std::string ExpandEnv(std::string s) {
    if (s.rfind("$HOME", 0) == 0) {
        const char* home = std::getenv("HOME");
        s = std::string(home ? home : "") + s.substr(5);
    }
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '$' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        std::string name;
        size_t j = i + 1;
        if (s[j] == '{') {
            size_t close = s.find('}', j);
            if (close == std::string::npos) {
                out += s[i];
                continue;
            }
            name = s.substr(j + 1, close - j - 1);
            j = close + 1;
        } else {
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) name += s[j++];
            if (name.empty()) {
                out += s[i];
                continue;
            }
        }
        const char* v = std::getenv(name.c_str());
        out += v ? v : "";
        i = j - 1;
    }
    return out;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

using service::strings::Upper;

// ---- TOML ---------------------------------------------------------------------

// level is the level n stands at when it is a table or an array (the document's table is 1).
Error FromToml(const toml::node& n, size_t level, KeyTree& out) {
    if (n.is_table() || n.is_array()) {
        if (auto err = CheckDepth(level)) return err;
    }
    if (auto t = n.as_table()) {
        out = KeyTree::Map();
        for (auto&& [k, child] : *t) {
            if (auto err = FromToml(child, level + 1, out.Member(k.str()))) return err;
        }
    } else if (auto a = n.as_array()) {
        out = KeyTree::List();
        for (auto&& child : *a) {
            KeyTree item;
            if (auto err = FromToml(child, level + 1, item)) return err;
            out.Push(std::move(item));
        }
    } else if (auto s = n.as_string()) {
        out = KeyTree(Value(s->get()));
    } else if (auto i = n.as_integer()) {
        out = KeyTree(Value(i->get()));
    } else if (auto f = n.as_floating_point()) {
        out = KeyTree(Value(f->get()));
    } else if (auto b = n.as_boolean()) {
        out = KeyTree(Value(b->get()));
    } else {
        std::ostringstream os;  // dates and times keep their text
        n.visit([&](auto&& x) { os << x; });
        out = KeyTree(Value(os.str()));
    }
    return {};
}

Result<Value> TomlTree(const toml::table& table) {
    KeyTree tree;
    if (auto err = FromToml(table, 1, tree)) return {{}, err};
    return {tree.Take(), {}};
}

// The fewest levels a TOML text nests, seen without parsing it: a dotted key of n parts (a key
// line, a table header or a key in an inline table) nests at least n levels, and n brackets
// or braces open one inside another at least n + 1. Strings and comments are skipped. The
// TOML library nests by recursion, and refuses values nested past its own limit in words of
// its own, so a text that is too deep on this count is refused before the library sees it;
// the exact count is taken over the parsed tree.
size_t LeastLevels(std::string_view s) {
    size_t run = 0, longest = 0, open = 0, deepest = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            // A quoted key part or a text: skipped whole (three quotes open a multi-line one).
            const bool triple = s.substr(i, 3) == std::string(3, c);
            const std::string_view close = triple ? s.substr(i, 3) : s.substr(i, 1);
            size_t j = i + close.size();
            while (j < s.size() && s.substr(j, close.size()) != close) j += (c == '"' && s[j] == '\\') ? 2 : 1;
            i = std::min(j + close.size(), s.size()) - 1;
            continue;
        }
        if (c == '#') {
            while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
        } else if (c == '.') {
            longest = std::max(longest, ++run);
        } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ' || c == '\t')) {
            run = 0;
        }
        if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++open);
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return std::max(longest + 1, deepest + 1);
}

Result<Value> ParseToml(std::string_view text) {
    if (auto err = CheckDepth(LeastLevels(text))) return {{}, err};
#if TOML_EXCEPTIONS
    try {
        return TomlTree(toml::parse(text));
    } catch (const toml::parse_error& e) {
        return {{},
                Plain(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                  e.source().begin.column))};
    }
#else
    auto res = toml::parse(text);
    if (!res) {
        const auto& e = res.error();
        return {{},
                Plain(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                  e.source().begin.column))};
    }
    return TomlTree(res.table());
#endif
}

// ---- YAML ---------------------------------------------------------------------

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

// ---- JSON ---------------------------------------------------------------------

// Builds the key tree from the JSON parser's events, refusing nesting past kMaxDepth.
class JsonBuilder final : public nlohmann::json_sax<Value> {
  public:
    KeyTree root;
    std::string error;
    bool too_deep = false;

    bool null() override { return Add(KeyTree()); }
    bool boolean(bool v) override { return Add(KeyTree(Value(v))); }
    bool number_integer(number_integer_t v) override { return Add(KeyTree(Value(v))); }
    bool number_unsigned(number_unsigned_t v) override { return Add(KeyTree(Value(v))); }
    bool number_float(number_float_t v, const string_t&) override { return Add(KeyTree(Value(v))); }
    bool string(string_t& v) override { return Add(KeyTree(Value(std::move(v)))); }
    bool binary(binary_t&) override { return Add(KeyTree()); }
    bool start_object(std::size_t) override { return Open(KeyTree::Map()); }
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(KeyTree::List()); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = fmt::format("json: {}", e.what());
        return false;
    }

  private:
    bool Open(KeyTree node) {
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
        KeyTree node = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return Add(std::move(node));
    }
    bool Add(KeyTree node) {
        if (stack_.empty()) {
            root = std::move(node);
        } else if (stack_.back().IsList()) {
            stack_.back().Push(std::move(node));
        } else {
            stack_.back().Member(keys_.back()) = std::move(node);
        }
        return true;
    }

    std::vector<KeyTree> stack_;
    std::vector<std::string> keys_;  // the pending key of each open map
};

Result<Value> ParseJson(std::string_view text) {
    JsonBuilder builder;
    if (!Value::sax_parse(text.begin(), text.end(), &builder)) {
        // Bytes that are not UTF-8 read as U+FFFD instead of failing the whole text.
        if (builder.too_deep || service::utf8::Valid(text)) {
            return {{}, Plain(builder.error)};
        }
        std::string fixed = service::utf8::ReplaceInvalid(text);
        builder = JsonBuilder();
        if (!Value::sax_parse(fixed.begin(), fixed.end(), &builder)) return {{}, Plain(builder.error)};
    }
    if (!builder.root.IsMap()) return {{}, Plain("the document is not an object")};
    return {builder.root.Take(), {}};
}

}  // namespace

Result<Value> ParseText(std::string_view type, std::string_view text) {
    Result<Value> r;
    if (type == "json") {
        r = ParseJson(text);
    } else if (type == "toml") {
        r = ParseToml(text);
    } else if (type == "yaml" || type == "yml") {
        r = ParseYaml(text);
    } else if (type == "properties" || type == "props" || type == "prop") {
        r = ParseProperties(text);
    } else if (type == "hcl" || type == "tfvars") {
        r = ParseHcl(text);
    } else if (type == "dotenv" || type == "env") {
        r = ParseDotenv(text);
    } else if (type == "ini") {
        r = ParseIni(text);
    } else {
        r.err = Plain(fmt::format("Unsupported Config Type {}", Quote(type)));
    }
    return r;
}

void Reader::AddConfigPath(const std::string& dir) {
    std::filesystem::path p(ExpandEnv(dir));
    std::error_code ec;
    if (p.is_relative()) p = std::filesystem::current_path(ec) / p;
    std::string clean = p.lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (std::find(dirs_.begin(), dirs_.end(), clean) == dirs_.end()) dirs_.push_back(clean);
}

void Reader::UsePath(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (!base.empty()) SetConfigName(base);
    if (!ext.empty()) SetConfigType(ext);
    if (!dir.empty()) AddConfigPath(dir);
}

Result<std::string> Reader::FindConfigFile() const {
    for (const auto& dir : dirs_) {
        std::string stem = (dir == "/" ? "" : dir) + "/" + name_;
        for (const auto& ext : SupportedExts()) {
            if (IsFile(stem + "." + ext)) return {stem + "." + ext, {}};
        }
        if (IsFile(stem)) return {stem, {}};
    }
    std::string list;
    for (const auto& dir : dirs_) list += (list.empty() ? "" : " ") + dir;
    return {{}, Plain(fmt::format("Config File {} Not Found in {}", Quote(name_), Quote("[" + list + "]")))};
}

namespace {

// Configuration files larger than this are refused.
constexpr size_t kMaxFileBytes = 16u << 20;

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The whole content of a regular file of at most kMaxFileBytes. The file is opened without
// waiting (a FIFO would block the open) and checked on the open descriptor.
Result<std::string> ReadRegularFile(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {{}, Plain(fmt::format("open {}: {}", file, std::strerror(errno)))};
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {{}, Plain(fmt::format("stat {}: {}", file, std::strerror(errno)))};
    if (!S_ISREG(st.st_mode)) return {{}, Plain(fmt::format("read {}: not a regular file", file))};
    const std::string too_large = fmt::format("read {}: larger than {} bytes", file, kMaxFileBytes);
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return {{}, Plain(too_large)};
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t used = 0;
    while (true) {
        if (used == text.size()) {
            if (text.size() > kMaxFileBytes) return {{}, Plain(too_large)};
            text.resize(std::min(text.size() * 2 + 4096, kMaxFileBytes + 1));
        }
        ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, Plain(fmt::format("read {}: {}", file, std::strerror(errno)))};
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > kMaxFileBytes) return {{}, Plain(too_large)};
    text.resize(used);
    return {std::move(text), {}};
}

}  // namespace

Result<Value> Reader::ReadInConfig() const {
    auto [file, err] = FindConfigFile();
    if (err) return {{}, err};
    const auto& exts = SupportedExts();
    if (std::find(exts.begin(), exts.end(), type_) == exts.end()) {
        return {{}, Plain(fmt::format("Unsupported Config Type {}", Quote(type_)))};
    }
    auto [text, read_err] = ReadRegularFile(file);
    if (read_err) return {{}, read_err};
    auto parsed = ParseText(type_, text);
    if (parsed.err) return {{}, Plain(fmt::format("While parsing config: {}", parsed.err.Text()))};
    return parsed;
}

namespace {
// key is the dotted key of v, one buffer for the whole walk; the walk goes no deeper than
// the readers let a tree nest.
void Override(Value& v, std::string& key, size_t depth) {
    if (v.is_object() && !v.empty()) {
        if (depth > kMaxDepth) return;
        const size_t len = key.size();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (len > 0) key += '.';
            key += it.key();
            Override(it.value(), key, depth + 1);
            key.resize(len);
        }
        return;
    }
    const char* env = std::getenv(Upper(key).c_str());
    if (env != nullptr && *env != '\0') v = std::string(env);
}
}  // namespace

void ApplyEnvOverride(Value& tree) {
    std::string key;
    if (tree.is_object() && !tree.empty()) Override(tree, key, 0);
}

}  // namespace app::config
