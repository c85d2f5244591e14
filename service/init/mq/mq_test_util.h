#pragma once
// Collects what a handler receives, for the broker tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/init/mq/client.h"

namespace service::mq {

struct Received {
    std::string topic;
    std::vector<std::string> parts;
    std::string payload;
};

class Inbox {
public:
    Handler AsHandler() {
        return [this](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
            std::lock_guard lock(mu_);
            items_.push_back({topic, parts, payload});
            cv_.notify_all();
        };
    }
    // Waits until at least n messages arrived (at most 10 s); returns what arrived.
    std::vector<Received> WaitFor(size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
        return items_;
    }
    size_t Size() {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Received> items_;
};

}  // namespace service::mq
