#include "internal/app/config/reader.h"

#include "service/util/quote/quote.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/app/config/text_formats.h"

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

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void LowerKeys(Value& v) {
    if (v.is_object()) {
        Value out = Value::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            Value child = std::move(it.value());
            LowerKeys(child);
            out[Lower(it.key())] = std::move(child);
        }
        v = std::move(out);
    } else if (v.is_array()) {
        for (auto& e : v) LowerKeys(e);
    }
}

// ---- TOML ---------------------------------------------------------------------

Value FromToml(const toml::node& n) {
    if (auto t = n.as_table()) {
        Value out = Value::object();
        for (auto&& [k, child] : *t) out[std::string(k.str())] = FromToml(child);
        return out;
    }
    if (auto a = n.as_array()) {
        Value out = Value::array();
        for (auto&& child : *a) out.push_back(FromToml(child));
        return out;
    }
    if (auto s = n.as_string()) return s->get();
    if (auto i = n.as_integer()) return i->get();
    if (auto f = n.as_floating_point()) return f->get();
    if (auto b = n.as_boolean()) return b->get();
    std::ostringstream os;  // dates and times keep their text
    n.visit([&](auto&& x) { os << x; });
    return os.str();
}

Result<Value> ParseToml(std::string_view text) {
#if TOML_EXCEPTIONS
    try {
        auto table = toml::parse(text);
        return {FromToml(table), {}};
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
    return {FromToml(res.table()), {}};
#endif
}

// ---- YAML ---------------------------------------------------------------------

Value YamlScalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    if (n.Tag() == "!") return s;  // quoted: always a text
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

Value FromYaml(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Map: {
            Value out = Value::object();
            for (const auto& kv : n) out[kv.first.Scalar()] = FromYaml(kv.second);
            return out;
        }
        case YAML::NodeType::Sequence: {
            Value out = Value::array();
            for (const auto& e : n) out.push_back(FromYaml(e));
            return out;
        }
        case YAML::NodeType::Scalar:
            return YamlScalar(n);
        default:
            return nullptr;
    }
}

Result<Value> ParseYaml(std::string_view text) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        Value v = FromYaml(root);
        if (v.is_null()) v = Value::object();
        if (!v.is_object()) return {{}, Plain("the document is not a map of keys")};
        return {std::move(v), {}};
    } catch (const std::exception& e) {
        return {{}, Plain(e.what())};
    }
}

}  // namespace

Result<Value> ParseText(std::string_view type, std::string_view text) {
    Result<Value> r;
    if (type == "json") {
        r.err = service::json::Parse(text, r.value);
        if (!r.err && !r.value.is_object()) r.err = Plain("the document is not an object");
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
    if (!r.err) LowerKeys(r.value);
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

Result<Value> Reader::ReadInConfig() const {
    auto [file, err] = FindConfigFile();
    if (err) return {{}, err};
    const auto& exts = SupportedExts();
    if (std::find(exts.begin(), exts.end(), type_) == exts.end()) {
        return {{}, Plain(fmt::format("Unsupported Config Type {}", Quote(type_)))};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return {{}, Plain(fmt::format("open {}: {}", file, std::strerror(errno)))};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {{}, Plain(fmt::format("read {}: {}", file, std::strerror(errno)))};
    auto parsed = ParseText(type_, text);
    if (parsed.err) return {{}, Plain(fmt::format("While parsing config: {}", parsed.err.Text()))};
    return parsed;
}

namespace {
void Override(Value& v, const std::string& key) {
    if (v.is_object() && !v.empty()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            Override(it.value(), key.empty() ? it.key() : key + "." + it.key());
        return;
    }
    const char* env = std::getenv(Upper(key).c_str());
    if (env != nullptr && *env != '\0') v = std::string(env);
}
}  // namespace

void ApplyEnvOverride(Value& tree) {
    if (tree.is_object() && !tree.empty()) Override(tree, "");
}

}  // namespace app::config
