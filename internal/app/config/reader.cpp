/*
 * Finds a configuration file by trying each registered folder in order with every known extension
 * and then the bare name, reads it through a non-blocking open capped at 16 MiB, and has it parsed
 * in the configured type rather than by the extension it was found with. SetConfigName,
 * SetConfigType, AddConfigPath and UsePath only fill the name, type and folder list, so they must
 * run before FindConfigFile or ReadInConfig, which read that state. ApplyEnvOverride works on an
 * already parsed tree and replaces leaves whose upper-cased dotted key names a set environment
 * variable.
 */
#include "internal/app/config/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/app/config/formats/formats.h"
#include "service/util/quote/quote.h"
#include "service/util/strings/strings.h"

namespace app::config {

using service::Result;
using service::errors::Plain;
using service::errors::Wrap;
using service::json::Value;
using service::quote::Quote;
using service::strings::Upper;

namespace {

// "$HOME" at the start becomes the home folder; $NAME and ${NAME} become the variable's value.
std::string ExpandEnv(std::string s) {
    // With HOME set to /u, "$HOME/app" becomes "/u/app"; an unset HOME leaves just "/app".
    if (s.rfind("$HOME", 0) == 0) {
        const char* home = std::getenv("HOME");
        s = std::string(home ? home : "") + s.substr(5);
    }
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '$' that ends the text is copied as is.
        if (s[i] != '$' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        std::string name;
        size_t j = i + 1;
        if (s[j] == '{') {
            size_t close = s.find('}', j);
            // An unclosed "${" keeps its '$' literally, and the rest is copied character by
            // character.
            if (close == std::string::npos) {
                out += s[i];
                continue;
            }
            name = s.substr(j + 1, close - j - 1);
            j = close + 1;
        } else {
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) name += s[j++];
            // A '$' followed by anything but a letter, digit or underscore stays literal, so
            // "a$-b" is unchanged.
            if (name.empty()) {
                out += s[i];
                continue;
            }
        }
        const char* v = std::getenv(name.c_str());
        // An unset variable expands to nothing.
        out += v ? v : "";
        // Puts i on the last character of the reference so the loop's increment resumes right
        // after it.
        i = j - 1;
    }
    return out;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, and only folders are refused here, so a FIFO or device passes
    // and is rejected later by ReadRegularFile.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

void Reader::AddConfigPath(const std::string& dir) {
    std::filesystem::path p(ExpandEnv(dir));
    std::error_code ec;
    // If the working folder cannot be read, current_path yields an empty path and p stays
    // relative.
    if (p.is_relative()) p = std::filesystem::current_path(ec) / p;
    std::string clean = p.lexically_normal().string();
    // For example "conf/../etc/" with the working folder /srv becomes "/srv/etc"; the root "/"
    // keeps its slash.
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    // Insertion order is the search order, so the first folder added wins in FindConfigFile.
    if (std::find(dirs_.begin(), dirs_.end(), clean) == dirs_.end()) dirs_.push_back(clean);
}

void Reader::UsePath(const std::string& path) {
    // For "/etc/app/settings.yaml" this gives folder "/etc/app/", base "settings" and type "yaml";
    // "a.tar.gz" gives base "a.tar" and type "gz"; ".env" leaves the name alone and sets only the
    // type.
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
        // The root folder gets no doubled slash: "/" with name "config" gives "/config".
        std::string stem = (dir == "/" ? "" : dir) + "/" + name_;
        for (const auto& ext : formats::Names()) {
            if (IsFile(stem + "." + ext)) return {stem + "." + ext, {}};
        }
        // The bare name is tried only after every extension in this folder, and still before the
        // next folder.
        if (IsFile(stem)) return {stem, {}};
    }
    std::string list = "[";
    list += service::strings::Join(dirs_, " ");
    list += ']';
    return {{}, Plain(fmt::format("Config File {} Not Found in {}", Quote(name_), Quote(list)))};
}

namespace {

// Configuration files larger than this are refused.
constexpr size_t kMaxFileBytes = 16u << 20;

// Closes the descriptor on every return after a successful open.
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
    // Refuses an oversized file before allocating its buffer.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return {{}, Plain(too_large)};
    // The stat size is only a first guess; a file that grows or reports size 0 makes the loop grow
    // the buffer, from 0 to 4096, then 12288 and so on, never past kMaxFileBytes + 1, so that one
    // byte too many is noticed.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t used = 0;
    while (true) {
        if (used == text.size()) {
            // A full buffer that is already one byte over the limit means the file is too large.
            if (text.size() > kMaxFileBytes) return {{}, Plain(too_large)};
            text.resize(std::min(text.size() * 2 + 4096, kMaxFileBytes + 1));
        }
        ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, Plain(fmt::format("read {}: {}", file, std::strerror(errno)))};
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    // Catches a file that grew past the limit while being read.
    if (used > kMaxFileBytes) return {{}, Plain(too_large)};
    text.resize(used);
    return {std::move(text), {}};
}

}  // namespace

Result<Value> Reader::ReadInConfig() const {
    // Order: find the file, reject an unknown type before any read, then read and parse; the first
    // failure is returned.
    auto [file, err] = FindConfigFile();
    if (err) return {{}, err};
    if (auto type_err = formats::CheckName(type_)) return {{}, type_err};
    auto [text, read_err] = ReadRegularFile(file);
    if (read_err) return {{}, read_err};
    auto parsed = formats::ParseText(type_, text);
    // The parse error is kept as the cause while the message gains a prefix.
    if (parsed.err) return {{}, Wrap(fmt::format("While parsing config: {}", parsed.err.Text()), parsed.err)};
    return parsed;
}

namespace {
// key is the dotted key of v, one buffer for the whole walk; the walk goes no deeper than
// the parsers let a tree nest.
void Override(Value& v, std::string& key, size_t depth) {
    // An empty map counts as a leaf, so it can be replaced by text like any other value.
    if (v.is_object() && !v.empty()) {
        // Past formats::kMaxDepth, deeper keys get no override and no error is given.
        if (depth > formats::kMaxDepth) return;
        const size_t len = key.size();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (len > 0) key += '.';
            key += it.key();
            Override(it.value(), key, depth + 1);
            // Cuts the key back to the parent's part so the same buffer serves the next sibling.
            key.resize(len);
        }
        return;
    }
    // For {"db":{"host":"x"}} the leaf key is "db.host" and the variable looked up is that key
    // passed through Upper; a list is not a map, so a whole list is replaced under its own key.
    const char* env = std::getenv(Upper(key).c_str());
    // An empty variable is ignored; the replacement is always text, even where the leaf was a
    // number or flag.
    if (env != nullptr && *env != '\0') v = std::string(env);
}
}  // namespace

void ApplyEnvOverride(Value& tree) {
    std::string key;
    // A tree that is not a map, or is empty, is left unchanged.
    if (tree.is_object() && !tree.empty()) Override(tree, key, 0);
}

}  // namespace app::config
