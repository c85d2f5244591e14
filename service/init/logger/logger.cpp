// Placeholder: level and formatter only; the output choice and the rotating writer follow.
#include "service/init/logger/logger.h"

#include "service/logger/logger.h"

namespace service::logger {

std::pair<std::function<void()>, Error> NewLogger(config::Log c) {
    SetLevel(c.Level);
    SetFormatter(c.Format);
    if (c.Output == "stdout") SetOutput(Stdout());
    if (c.Output == "stderr") SetOutput(Stderr());
    return {[] {}, Error()};
}

}  // namespace service::logger
