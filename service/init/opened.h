#pragma once
// What a connector gives back: its object, the clean-up function that closes it, and an error.

#include <functional>
#include <memory>

#include "service/errors/errors.h"

namespace service {

// Closes what was opened; may be empty when there is nothing to close.
using Cleanup = std::function<void()>;

template <class T>
struct Opened {
    std::shared_ptr<T> value;
    Cleanup cleanup;
    Error err;
};

}  // namespace service
