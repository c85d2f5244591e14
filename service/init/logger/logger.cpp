#include "service/init/logger/logger.h"

#include "service/init/logger/rotating_file.h"
#include "service/logger/logger.h"

namespace service::logger {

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
        options.max_age = std::chrono::minutes(c.MaxAge);
        options.rotation_time = std::chrono::minutes(c.RotationTime);
        auto writer = RotatingFile::New(c.OutputFile + ".%Y%m%d%H%M", std::move(options));
        if (writer.err) return {nullptr, writer.err};
        SetOutput(std::move(writer.value));  // stays open until the process ends
    }
    return {[] {}, Error()};
}

}  // namespace service::logger
