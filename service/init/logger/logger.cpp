#include "service/init/logger/logger.h"

#include <chrono>

#include "service/init/logger/rotating_file.h"
#include "service/logger/logger.h"

namespace service::logger {

namespace {

// A setting in minutes as the writer's seconds. A negative count is 0; a count whose
// nanoseconds a signed 64-bit number cannot hold (about 292 years) is refused.
Result<std::chrono::seconds> Minutes(std::string_view name, int64_t minutes) {
    constexpr int64_t kMost = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::nanoseconds::max()).count();
    if (minutes < 0) return {std::chrono::seconds(0), {}};
    if (minutes > kMost) {
        return {{}, errors::Errorf("options {} out of range: {} minutes (at most {})", name, minutes, kMost)};
    }
    return {std::chrono::minutes(minutes), {}};
}

}  // namespace

std::pair<std::function<void()>, Error> NewLogger(config::Log c) {
    SetLevel(c.Level);
    SetFormatter(c.Format);
    if (c.Output == "stdout") {
        SetOutput(Stdout());
    } else if (c.Output == "stderr") {
        SetOutput(Stderr());
    } else if (c.Output == "file" && !c.OutputFile.empty()) {
        RotatingFileOptions options;
        options.link_name = c.OutputFile;
        options.rotation_size = c.RotationSize;
        options.rotation_count = c.RotationCount;
        auto max_age = Minutes("MaxAge", c.MaxAge);
        if (max_age.err) return {nullptr, max_age.err};
        auto rotation_time = Minutes("RotationTime", c.RotationTime);
        if (rotation_time.err) return {nullptr, rotation_time.err};
        options.max_age = max_age.value;
        options.rotation_time = rotation_time.value;
        auto writer = RotatingFile::New(c.OutputFile + ".%Y%m%d%H%M", std::move(options));
        if (writer.err) return {nullptr, writer.err};
        SetOutput(std::move(writer.value));  // stays open until the process ends
    }
    return {[] {}, Error()};
}

}  // namespace service::logger
