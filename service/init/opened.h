#pragma once
// What a connector gives back: its object, the clean-up function that closes it, and an error.

#include <functional>
#include <memory>

#include "service/errors/errors.h"

namespace service {

template <class T>
struct Opened {
    std::shared_ptr<T> value;
    std::function<void()> cleanup;
    Error err;
};

}  // namespace service
