#pragma once
// Collects what a handler receives, for the broker tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A fixture with one broker for the whole suite and a fresh connection for every test;
// Open connects to the broker's port.
template <class Server>
class BrokerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { broker_ = new Server(); }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }
    virtual Opened<MQ> Open(int port) = 0;
    void SetUp() override {
        conn_ = Open(broker_->Port());
        ASSERT_FALSE(conn_.err) << conn_.err.Text();
    }
    void TearDown() override {
        if (conn_.cleanup) conn_.cleanup();
    }
    MQ& Mq() { return *conn_.value; }

    static inline Server* broker_ = nullptr;
    Opened<MQ> conn_;
};

// Publishes `each` messages from each of `threads` threads to {prefix, thread number};
// returns how many publications failed.
inline int PublishFromThreads(MQ& mq, const Context& ctx, const std::string& prefix, int threads, int each) {
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                if (mq.Publish(ctx, {prefix, std::to_string(t)}, std::to_string(i))) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    return failures;
}

// Consumes `filter`, publishes 4 x 50 messages to {prefix, n} from four threads at once, and
// expects every publication to succeed and every message to arrive.
inline void ExpectConcurrentPublishesArrive(MQ& mq, const Context& ctx, const std::vector<std::string>& filter,
                                            const std::string& prefix) {
    Inbox inbox;
    ASSERT_FALSE(mq.Consume(ctx, filter, -1, inbox.AsHandler()));
    constexpr int kThreads = 4, kEach = 50;
    EXPECT_EQ(PublishFromThreads(mq, ctx, prefix, kThreads, kEach), 0);
    EXPECT_EQ(inbox.WaitFor(kThreads * kEach).size(), size_t(kThreads * kEach));
}

// Consumes `filter` with a handler that blocks until the test lets it go, publishes one message
// to `topic`, and runs `cleanup` while the handler blocks: the clean-up must return all the
// same. The handler, let go afterwards, still reads what it was handed.
inline void ExpectCleanupLeavesAStuckHandler(MQ& mq, const Context& ctx, const std::vector<std::string>& filter,
                                             const std::vector<std::string>& topic, std::function<void()> cleanup) {
    auto entered = std::make_shared<std::promise<void>>();
    auto in_handler = entered->get_future();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto seen = std::make_shared<std::atomic<size_t>>(0);
    ASSERT_FALSE(mq.Consume(ctx, filter, -1,
                            [entered, released, seen](const std::string& t, const std::vector<std::string>& parts,
                                                      const std::string& payload) {
                                entered->set_value();
                                released.wait();
                                seen->store(t.size() + parts.size() + payload.size());
                            }));
    ASSERT_FALSE(mq.Publish(ctx, topic, "stuck"));
    ASSERT_EQ(in_handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto done = std::async(std::launch::async, std::move(cleanup));
    const bool returned = done.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    release->set_value();
    done.wait();
    EXPECT_TRUE(returned) << "the clean-up waited for a handler that did not return";
    for (int i = 0; i < 250 && seen->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(seen->load(), 0u);
}

}  // namespace service::mq
