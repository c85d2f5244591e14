#pragma once
// A log-file writer that switches files by time period and size. The file name is a
// strftime-like pattern filled with the period's start; a symbolic link names the current
// file, and its own old files (names it can have made) are removed in a background thread,
// never the one being written. Safe for concurrent use.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace service::logger {

struct RotatingFileOptions {
    std::string link_name;                 // empty: no link
    std::chrono::seconds rotation_time{};  // 0: the name is filled with the time as it is
    int64_t rotation_size = 0;             // bytes; 0: no size limit
    uint64_t rotation_count = 0;           // files kept; 0: keep by age
    std::chrono::seconds max_age{};        // 0 with rotation_count 0: seven days
    // The current time; empty: the system clock. A seam for tests.
    std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingFile final : public Writer {
  public:
    // Fails for both limits set or for an undefined time field in the pattern.
    static Result<std::shared_ptr<RotatingFile>> New(const std::string& pattern, RotatingFileOptions options);
    ~RotatingFile() override;
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    // Writes one line into the file of the current period, switching files when needed. When
    // the file cannot be opened the write fails and the next write tries again.
    Error Write(std::string_view line) override;

    // The file written to last; empty before the first write.
    std::string CurrentFileName() const;

    // Waits until the clean-ups queued so far have run (for tests).
    void WaitCleanupForTest();

    // A piece of the file name pattern: a time field or literal text.
    struct Segment {
        bool field = false;
        char letter = 0;
        std::string literal;
    };

  private:
    RotatingFile(std::vector<Segment> segments, std::string glob, RotatingFileOptions options);
    std::string FileNameAt(std::chrono::system_clock::time_point now) const;
    Error OpenCurrent();
    Error Switch(const std::string& file_name, int fd);
    // The files of this writer that are due for removal; never the file open on `fd`.
    std::vector<std::string> OldFiles(int fd) const;
    void RemoveUnlessOpen(const std::string& path);
    void CleanupLoop();

    const std::vector<Segment> segments_;
    const std::string glob_;
    const RotatingFileOptions options_;

    mutable std::mutex mu_;  // guards the open file and its names, each write included
    int fd_ = -1;
    std::string cur_base_;  // the filled pattern of the open file
    std::string cur_name_;  // the open file (cur_base_ or a generation of it)
    uint64_t generation_ = 0;

    std::mutex cleanup_mu_;  // guards the clean-up queue
    std::condition_variable cleanup_cv_;
    std::deque<std::vector<std::string>> cleanup_queue_;
    bool cleanup_busy_ = false;
    bool stopping_ = false;
    std::thread cleanup_thread_;
};

}  // namespace service::logger
