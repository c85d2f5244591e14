#include "service/init/logger/rotating_file.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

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

// The log files that are due for removal, oldest name first: those older than the maximum
// age, or all but the newest `rotation_count` when a count is set.
std::vector<std::string> OldFiles(const std::string& glob, const RotatingFileOptions& options) {
    glob_t found{};
    int rc = ::glob(glob.c_str(), 0, nullptr, &found);  // sorted by name
    std::vector<std::string> victims;
    auto cutoff = options.clock() - options.max_age;
    for (size_t i = 0; rc == 0 && i < found.gl_pathc; ++i) {
        std::string path = found.gl_pathv[i];
        if (path.ends_with("_lock") || path.ends_with("_symlink")) continue;
        struct stat st {};
        struct stat lst {};
        if (::stat(path.c_str(), &st) != 0 || ::lstat(path.c_str(), &lst) != 0) continue;
        if (options.max_age.count() > 0) {
            auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
            if (mtime > cutoff) continue;
        }
        if (options.rotation_count > 0 && S_ISLNK(lst.st_mode)) continue;
        victims.push_back(std::move(path));
    }
    ::globfree(&found);
    if (options.rotation_count > 0) {
        if (options.rotation_count >= victims.size()) return {};
        victims.resize(victims.size() - options.rotation_count);
    }
    return victims;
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

Error RotatingFile::OpenCurrent() {
    std::string base = FileNameAt(options_.clock());
    bool size_reached = false;
    if (fd_ >= 0 && options_.rotation_size > 0) {
        struct stat st {};
        size_reached = ::stat(cur_name_.c_str(), &st) == 0 && st.st_size >= options_.rotation_size;
    }
    uint64_t generation = generation_;
    bool pick_free_name = size_reached;
    if (base != cur_base_ || fd_ < 0) {
        generation = 0;
    } else if (!size_reached) {
        return {};
    } else {
        ++generation;
    }
    std::string name = base;
    if (pick_free_name) {
        for (;; ++generation) {
            name = generation == 0 ? base : fmt::format("{}.{}", base, generation);
            if (!Exists(name)) break;
        }
    }
    if (Error err = MakeDirs(DirName(name))) return err;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return SysError("failed to create a new file", name);
    if (Error err = Switch(name)) {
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

Error RotatingFile::Switch(const std::string& file_name) {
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
    std::vector<std::string> victims = OldFiles(glob_, options_);
    if (victims.empty()) return {};
    {
        std::lock_guard<std::mutex> lock(cleanup_mu_);
        cleanup_queue_.push_back(std::move(victims));
    }
    cleanup_cv_.notify_all();
    return {};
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
        for (const auto& path : victims) ::unlink(path.c_str());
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
