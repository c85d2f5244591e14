#pragma once
// Applies the Log section to the process logger.

#include <functional>
#include <utility>

#include "service/config/config.h"
#include "service/errors/errors.h"

namespace service::logger {

// Sets level, formatter and output from c; returns the clean-up function (which does
// nothing) and no error, or no clean-up function and the rotating writer's error.
std::pair<std::function<void()>, Error> NewLogger(config::Log c);

}  // namespace service::logger
