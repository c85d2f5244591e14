#include "service/init/logger/rotating_file.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <tuple>

namespace service::logger {
namespace {

namespace fs = std::filesystem;

// Seconds from 0001-01-01 to 1970-01-01: periods are counted from the start of year 1.
constexpr int64_t kYearOneToEpoch = 62135596800;
constexpr std::string_view kFieldLetters = "AaBbCcDdeFHIjklMmnpRrSTtUuVvWwXxYyZz%";

Error SysError(std::string_view what, const std::string& path) {
    return errors::Plain(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

std::string DirName(const std::string& path) {
    std::string dir = fs::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// Creates dir and its missing parents with permission 0755.
Error MakeDirs(const std::string& dir) {
    fs::path partial;
    for (const auto& part : fs::path(dir)) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return SysError("failed to create directory", dir);
    }
    return {};
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Points the link at the file, by a path relative to the link's folder: a new link is made
// beside the file and renamed over the old one.
Error PointLink(const std::string& link_name, const std::string& file_name) {
    std::string link_dir = DirName(link_name);
    std::error_code ec;
    fs::path target = fs::absolute(file_name, ec).lexically_normal();
    fs::path from = fs::absolute(link_dir, ec).lexically_normal();
    std::string dest = target.lexically_relative(from).string();
    if (dest.empty()) dest = file_name;
    std::string tmp_link = file_name + "_symlink";
    ::unlink(tmp_link.c_str());
    if (::symlink(dest.c_str(), tmp_link.c_str()) != 0) return SysError("failed to create new symlink", tmp_link);
    if (Error err = MakeDirs(link_dir)) {
        ::unlink(tmp_link.c_str());
        return err;
    }
    if (::rename(tmp_link.c_str(), link_name.c_str()) != 0) {
        Error err = SysError("failed to rename new symlink to", link_name);
        ::unlink(tmp_link.c_str());
        return err;
    }
    return {};
}

// What a time field puts into a file name: a fixed number of digits, a run of digits (years),
// two places of which the first may be blank, or, for names and composite fields, any text.
enum class Shape { kDigits, kDigitRun, kPadded, kAny };
struct FieldForm {
    Shape shape;
    size_t width = 0;
};

FieldForm FormOf(char letter) {
    auto among = [letter](std::string_view letters) { return letters.find(letter) != std::string_view::npos; };
    if (among("YG")) return {Shape::kDigitRun};
    if (among("CdgHImMSUVWy")) return {Shape::kDigits, 2};
    if (among("j")) return {Shape::kDigits, 3};
    if (among("uw")) return {Shape::kDigits, 1};
    if (among("ekl")) return {Shape::kPadded, 2};
    return {Shape::kAny};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

using Segments = std::span<const RotatingFile::Segment>;

// Whether a name is the pattern filled with some time. The answer for each piece of the
// pattern at each place of the name is kept, so that fields of any text stay quick.
class Filled {
  public:
    Filled(std::string_view name, Segments segments)
        : name_(name), segments_(segments), known_((segments.size() + 1) * (name.size() + 1), -1) {}
    bool Whole() { return From(0, 0); }

  private:
    bool From(size_t seg, size_t pos) {
        signed char& known = known_[seg * (name_.size() + 1) + pos];
        if (known < 0) known = Match(seg, pos) ? 1 : 0;
        return known == 1;
    }
    bool Match(size_t seg, size_t pos) {
        std::string_view rest = name_.substr(pos);
        if (seg == segments_.size()) return rest.empty();
        const auto& piece = segments_[seg];
        if (!piece.field || piece.letter == '%') {
            std::string_view literal = piece.field ? std::string_view("%") : std::string_view(piece.literal);
            return rest.starts_with(literal) && From(seg + 1, pos + literal.size());
        }
        FieldForm form = FormOf(piece.letter);
        switch (form.shape) {
            case Shape::kDigits:
                return rest.size() >= form.width && AllDigits(rest.substr(0, form.width)) &&
                       From(seg + 1, pos + form.width);
            case Shape::kPadded:
                return rest.size() >= 2 && (rest[0] == ' ' || IsDigit(rest[0])) && IsDigit(rest[1]) &&
                       From(seg + 1, pos + 2);
            case Shape::kDigitRun:
                for (size_t n = 1; n <= rest.size() && IsDigit(rest[n - 1]); ++n) {
                    if (From(seg + 1, pos + n)) return true;
                }
                return false;
            case Shape::kAny:
                for (size_t n = 0; n <= rest.size(); ++n) {
                    if (From(seg + 1, pos + n)) return true;
                }
                return false;
        }
        return false;
    }

    std::string_view name_;
    Segments segments_;
    std::vector<signed char> known_;  // per piece and place: -1 not yet known, else 0 or 1
};

bool Fills(std::string_view name, Segments segments) { return Filled(name, segments).Whole(); }

// A generation number as the writer writes it: 1 and up, without leading zeros.
std::optional<uint64_t> Generation(std::string_view digits) {
    if (digits.empty() || digits.size() > 18 || digits[0] == '0' || !AllDigits(digits)) return std::nullopt;
    return std::stoull(std::string(digits));
}

// A file of this writer: the filled pattern of its period and its generation (0 for the
// period's first file).
struct RotationFile {
    std::string path;
    std::string period;
    uint64_t generation = 0;
};

// The file's place in the rotation, or none when the writer cannot have named it (a user's
// "svc.log.old" beside the log, say).
std::optional<RotationFile> Place(const std::string& path, Segments segments) {
    if (size_t dot = path.rfind('.'); dot != std::string::npos) {
        if (auto g = Generation(std::string_view(path).substr(dot + 1)); g && Fills(path.substr(0, dot), segments)) {
            return RotationFile{path, path.substr(0, dot), *g};
        }
    }
    if (Fills(path, segments)) return RotationFile{path, path, 0};
    return std::nullopt;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The highest generation of the period whose first file is `base` found on disk, 0 for none.
uint64_t HighestGeneration(const std::string& base) {
    fs::path path(base);
    std::string prefix = path.filename().string() + ".";
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    uint64_t highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        auto g = Generation(std::string_view(name).substr(prefix.size()));
        std::error_code type_ec;
        if (g && it->is_regular_file(type_ec)) highest = std::max(highest, *g);
    }
    return highest;
}

}  // namespace

Result<std::shared_ptr<RotatingFile>> RotatingFile::New(const std::string& pattern, RotatingFileOptions options) {
    std::vector<Segment> segments;
    std::string glob;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c != '%') {
            if (segments.empty() || segments.back().field) segments.push_back({});
            segments.back().literal.push_back(c);
            if (c == '*' || c == '?' || c == '[' || c == '\\') glob.push_back('\\');
            glob.push_back(c);
            continue;
        }
        if (i + 1 >= pattern.size()) {
            return {nullptr, errors::Plain("invalid strftime pattern: stray '%' at the end of the pattern")};
        }
        char letter = pattern[++i];
        if (kFieldLetters.find(letter) == std::string_view::npos) {
            return {nullptr,
                    errors::Plain(fmt::format("invalid strftime pattern: unknown time format field: '{}'", letter))};
        }
        segments.push_back({true, letter, {}});
        if (letter == '%') {
            glob.push_back('%');
        } else if (glob.empty() || glob.back() != '*') {
            glob.push_back('*');
        }
    }
    if (options.max_age.count() < 0) options.max_age = {};
    if (options.rotation_size < 0) options.rotation_size = 0;
    if (options.rotation_time.count() < 0) options.rotation_time = {};
    if (options.max_age.count() > 0 && options.rotation_count > 0) {
        return {nullptr, errors::Plain("options MaxAge and RotationCount cannot be both set")};
    }
    if (options.max_age.count() == 0 && options.rotation_count == 0) options.max_age = std::chrono::hours(24 * 7);
    if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
    return {std::shared_ptr<RotatingFile>(new RotatingFile(std::move(segments), std::move(glob), std::move(options))),
            {}};
}

RotatingFile::RotatingFile(std::vector<Segment> segments, std::string glob, RotatingFileOptions options)
    : segments_(std::move(segments)), glob_(std::move(glob)), options_(std::move(options)) {
    cleanup_thread_ = std::thread([this] { CleanupLoop(); });
}

RotatingFile::~RotatingFile() {
    {
        std::lock_guard<std::mutex> lock(cleanup_mu_);
        stopping_ = true;
    }
    cleanup_cv_.notify_all();
    if (cleanup_thread_.joinable()) cleanup_thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::FileNameAt(std::chrono::system_clock::time_point now) const {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Truncate the local wall-clock time, counted as if it were UTC, to the period.
    int64_t wall = static_cast<int64_t>(t) + local.tm_gmtoff + kYearOneToEpoch;
    int64_t period = options_.rotation_time.count();
    if (period > 0) wall -= wall % period;
    std::time_t start = static_cast<std::time_t>(wall - kYearOneToEpoch);
    std::tm tm{};
    gmtime_r(&start, &tm);
    tm.tm_gmtoff = local.tm_gmtoff;
    tm.tm_zone = local.tm_zone;
    tm.tm_isdst = local.tm_isdst;

    std::string name;
    char buf[128];
    for (const auto& seg : segments_) {
        if (!seg.field) {
            name += seg.literal;
            continue;
        }
        const char* format = nullptr;
        char spec[3] = {'%', seg.letter, 0};
        format = seg.letter == 'v' ? "%e-%b-%Y" : spec;
        size_t n = std::strftime(buf, sizeof buf, format, &tm);
        name.append(buf, n);
    }
    return name;
}

Error RotatingFile::Write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = OpenCurrent()) return errors::Wrap(fmt::format("failed to acquire the log file: {}", err), err);
    while (!line.empty()) {
        ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("failed to write to", cur_name_);
        }
        line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The newest lines of a period are always in its highest generation: a size switch goes above
// every generation on disk, and a writer that comes to a period (a restart inside it, say)
// goes on in its highest generation, so the clean-up's order by generation is their age.
Error RotatingFile::OpenCurrent() {
    std::string base = FileNameAt(options_.clock());
    bool size_reached = false;
    if (fd_ >= 0 && options_.rotation_size > 0) {
        struct stat st {};
        size_reached = ::fstat(fd_, &st) == 0 && st.st_size >= options_.rotation_size;
    }
    uint64_t generation = 0;
    if (base != cur_base_ || fd_ < 0) {
        if (options_.rotation_size > 0) generation = HighestGeneration(base);
    } else if (!size_reached) {
        return {};
    } else {
        generation = std::max(generation_, HighestGeneration(base)) + 1;
        while (Exists(fmt::format("{}.{}", base, generation))) ++generation;
    }
    std::string name = generation == 0 ? base : fmt::format("{}.{}", base, generation);
    if (Error err = MakeDirs(DirName(name))) return err;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return SysError("failed to create a new file", name);
    if (Error err = Switch(name, fd)) {
        // The new file is used all the same.
        static_cast<void>(Stderr()->Write(fmt::format("failed to rotate: {}\n", err)));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    cur_base_ = std::move(base);
    cur_name_ = std::move(name);
    generation_ = generation;
    return {};
}

Error RotatingFile::Switch(const std::string& file_name, int fd) {
    std::string lock_name = file_name + "_lock";
    int lock_fd = ::open(lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock_fd < 0) return SysError("failed to create lock file", lock_name);
    struct LockGuard {
        int fd;
        const std::string& name;
        ~LockGuard() {
            ::close(fd);
            ::unlink(name.c_str());
        }
    } guard{lock_fd, lock_name};

    if (!options_.link_name.empty()) {
        if (Error err = PointLink(options_.link_name, file_name)) return err;
    }
    std::vector<std::string> victims = OldFiles(fd);
    if (victims.empty()) return {};
    {
        std::lock_guard<std::mutex> lock(cleanup_mu_);
        cleanup_queue_.push_back(std::move(victims));
    }
    cleanup_cv_.notify_all();
    return {};
}

// Only regular files that the writer can have named count: the pattern filled with a time,
// with or without a generation. With a count they are ordered by period, then generation.
std::vector<std::string> RotatingFile::OldFiles(int fd) const {
    struct stat open_file {};
    bool have_open = ::fstat(fd, &open_file) == 0;
    std::set<std::string> paths;
    for (const std::string& g : {glob_, glob_ + ".[1-9]*"}) {
        glob_t found{};
        if (::glob(g.c_str(), 0, nullptr, &found) == 0) paths.insert(found.gl_pathv, found.gl_pathv + found.gl_pathc);
        ::globfree(&found);
    }
    auto cutoff = options_.clock() - options_.max_age;
    std::vector<RotationFile> files;
    for (const std::string& path : paths) {
        if (path.ends_with("_lock") || path.ends_with("_symlink")) continue;
        auto place = Place(path, segments_);
        struct stat st {};
        if (!place || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bool in_use = have_open && SameFile(st, open_file);
        if (options_.rotation_count == 0) {
            auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
            if (in_use || mtime > cutoff) continue;
        }
        if (in_use) place->path.clear();  // keeps its place in the order, never removed
        files.push_back(std::move(*place));
    }
    if (options_.rotation_count > 0) {
        if (options_.rotation_count >= files.size()) return {};
        std::sort(files.begin(), files.end(), [](const RotationFile& a, const RotationFile& b) {
            return std::tie(a.period, a.generation) < std::tie(b.period, b.generation);
        });
        files.resize(files.size() - options_.rotation_count);
    }
    std::vector<std::string> victims;
    for (auto& f : files) {
        if (!f.path.empty()) victims.push_back(std::move(f.path));
    }
    return victims;
}

// A file queued for removal may have been opened again since (a clock set back): the check and
// the removal happen under the write lock, so the file being written is never removed.
void RotatingFile::RemoveUnlessOpen(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    struct stat victim {};
    struct stat open_file {};
    if (::lstat(path.c_str(), &victim) != 0) return;
    if (fd_ >= 0 && ::fstat(fd_, &open_file) == 0 && SameFile(victim, open_file)) return;
    ::unlink(path.c_str());
}

void RotatingFile::CleanupLoop() {
    std::unique_lock<std::mutex> lock(cleanup_mu_);
    for (;;) {
        cleanup_cv_.wait(lock, [this] { return stopping_ || !cleanup_queue_.empty(); });
        if (cleanup_queue_.empty()) return;  // stopping
        std::vector<std::string> victims = std::move(cleanup_queue_.front());
        cleanup_queue_.pop_front();
        cleanup_busy_ = true;
        lock.unlock();
        for (const auto& path : victims) RemoveUnlessOpen(path);
        lock.lock();
        cleanup_busy_ = false;
        cleanup_cv_.notify_all();
    }
}

void RotatingFile::WaitCleanupForTest() {
    std::unique_lock<std::mutex> lock(cleanup_mu_);
    cleanup_cv_.wait(lock, [this] { return cleanup_queue_.empty() && !cleanup_busy_; });
}

std::string RotatingFile::CurrentFileName() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cur_name_;
}

}  // namespace service::logger
