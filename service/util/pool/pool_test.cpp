#include "service/util/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace service::pool {
namespace {

using namespace std::chrono_literals;

struct Conn {
    int id;
};

// A pool whose dialer numbers its connections and can be told to fail, throw or stall.
struct Fixture {
    std::atomic<int> dialled{0};
    std::atomic<int> fail_next{0};  // 1: the next dial fails, 2: it throws
    std::shared_future<void> gate;  // when set, a dial waits for it

    Pool<Conn> Make() {
        return Pool<Conn>(errors::Plain("closed"), [this](const Context&) -> Result<std::unique_ptr<Conn>> {
            if (gate.valid()) gate.wait();
            if (int f = fail_next.exchange(0); f == 1)
                return {nullptr, errors::Plain("dial failed")};
            else if (f == 2)
                throw std::runtime_error("driver threw");
            return {std::make_unique<Conn>(Conn{++dialled}), {}};
        });
    }
};

// A connection taken without a deadline; null when the pool refused one.
std::unique_ptr<Conn> Take(Pool<Conn>& pool) { return pool.Get(Context::Background()).value; }

TEST(Pool, ReusesAGivenBackConnectionAndWakesAWaiter) {
    Fixture f;
    auto pool = f.Make();
    pool.SetMaxOpen(1);
    auto [a, err] = pool.Get(Context::Background());
    ASSERT_FALSE(err);
    auto waiter = std::async(std::launch::async, [&] { return pool.Get(Context::Background()); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // no room: it waits
    EXPECT_EQ(pool.Put(std::move(a), true), nullptr);
    auto got = waiter.get();
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.value->id, 1);
    EXPECT_EQ(f.dialled, 1);
    EXPECT_EQ(pool.GetStats().open, 1u);
}

TEST(Pool, ConnectsOutsideTheLock) {
    Fixture f;
    auto pool = f.Make();
    pool.SetMaxOpen(2);
    auto [a, err] = pool.Get(Context::Background());
    ASSERT_FALSE(err);
    std::promise<void> open_gate;
    f.gate = open_gate.get_future().share();
    auto slow = std::async(std::launch::async, [&] { return pool.Get(Context::Background()); });
    while (pool.GetStats().open < 2) std::this_thread::yield();  // the second dial has its slot
    // While it stalls, the pool still takes connections back and hands them out.
    EXPECT_EQ(pool.Put(std::move(a), true), nullptr);
    auto again = pool.Get(Context::Background());
    ASSERT_FALSE(again.err);
    EXPECT_EQ(again.value->id, 1);
    EXPECT_EQ(pool.GetStats().idle, 0u);
    open_gate.set_value();
    auto dialled = slow.get();
    ASSERT_FALSE(dialled.err);
    EXPECT_EQ(dialled.value->id, 2);
}

TEST(Pool, AFailedOrThrowingDialGivesUpItsSlot) {
    Fixture f;
    auto pool = f.Make();
    pool.SetMaxOpen(1);
    f.fail_next = 1;
    EXPECT_EQ(pool.Get(Context::Background()).err.Text(), "dial failed");
    f.fail_next = 2;
    EXPECT_THROW((void)pool.Get(Context::Background()), std::runtime_error);
    EXPECT_EQ(pool.GetStats().open, 0u);
    auto [c, err] = pool.Get(Context::Background().WithTimeout(1s));  // would time out had a slot leaked
    EXPECT_FALSE(err) << err.Text();
}

// The wait for a full pool ends at the first of the pool's bound, the context's deadline and
// its cancellation, not before; a context that cannot be cancelled is never looked at in
// between, so only its deadline can end that wait.
TEST(Pool, TheWaitEndsWithTheBoundOrTheContext) {
    struct Case {
        const char* name;
        std::optional<Context::Clock::duration> max_wait;
        std::optional<Context::Clock::duration> ctx_timeout;
        bool cancel;  // cancelled while waiting
        const char* want;
        bool cancellable = true;  // the context can be cancelled (and so is looked at now and then)
    } cases[] = {
        {"the pool's bound", 30ms, std::nullopt, false, "pool timeout"},
        {"a context deadline before the bound", 10s, 30ms, false, "context deadline exceeded"},
        {"a context deadline and no bound", std::nullopt, 30ms, false, "context deadline exceeded"},
        {"a cancellation and no bound", std::nullopt, std::nullopt, true, "context canceled"},
        {"a deadline of a context that cannot be cancelled, no bound", std::nullopt, 30ms, false,
         "context deadline exceeded", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto pool = f.Make();
        pool.SetMaxOpen(1);
        if (c.max_wait) pool.SetMaxWait(*c.max_wait, errors::Plain("pool timeout"));
        auto [held, err] = pool.Get(Context::Background());
        ASSERT_FALSE(err);
        auto [ctx, cancel] = Context::Background().WithCancel();
        if (!c.cancellable) ctx = Context::Background();
        if (c.ctx_timeout) ctx = ctx.WithTimeout(*c.ctx_timeout);
        const auto start = Context::Clock::now();
        auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return pool.Get(ctx); });
        if (c.cancel) {
            std::this_thread::sleep_for(20ms);
            cancel();
        }
        const bool ended = waiter.wait_for(5s) == std::future_status::ready;
        const auto waited = Context::Clock::now() - start;
        if (!ended) {
            EXPECT_FALSE(pool.Close([](Conn&) { return Error(); }));  // frees a waiter that missed its end
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(waiter.get().err.Text(), c.want);
        EXPECT_GE(waited, c.cancel ? 20ms : std::min(c.max_wait.value_or(10s), c.ctx_timeout.value_or(10s)));
        EXPECT_EQ(pool.GetStats().open, 1u);
    }
}

TEST(Pool, CloseWakesWaitersAndDropsWhatComesBack) {
    Fixture f;
    auto pool = f.Make();
    pool.SetMaxOpen(2);
    auto a = Take(pool);
    auto b = Take(pool);
    EXPECT_EQ(pool.Put(std::move(a), true), nullptr);
    a = Take(pool);  // the idle one again, no new dial
    EXPECT_EQ(f.dialled, 2);
    EXPECT_EQ(pool.Put(std::move(a), true), nullptr);
    auto c = Take(pool);
    auto waiter = std::async(std::launch::async, [&] { return pool.Get(Context::Background()); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    EXPECT_EQ(pool.Put(std::move(c), true), nullptr);  // to the waiter
    auto d = waiter.get().value;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pool.Put(std::move(d), true), nullptr);
    c = Take(pool);
    waiter = std::async(std::launch::async, [&] { return pool.Get(Context::Background()); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);

    int closed = 0;
    auto close_one = [&](Conn&) {
        ++closed;
        return Error();
    };
    EXPECT_FALSE(pool.Close(close_one));
    EXPECT_EQ(waiter.get().err.Text(), "closed");
    EXPECT_EQ(closed, 0);  // nothing was idle
    EXPECT_EQ(pool.Close(close_one, errors::Plain("again")).Text(), "again");
    EXPECT_EQ(pool.Get(Context::Background()).err.Text(), "closed");
    EXPECT_NE(pool.Put(std::move(b), true), nullptr);  // handed back to be closed
    EXPECT_NE(pool.Put(std::move(c), true), nullptr);
    EXPECT_EQ(pool.GetStats().open, 0u);
}

TEST(Pool, CloseClosesTheIdleConnectionsAndGivesTheFirstError) {
    Fixture f;
    auto pool = f.Make();
    std::unique_ptr<Conn> taken[3];
    for (auto& c : taken) c = Take(pool);
    for (auto& c : taken) EXPECT_EQ(pool.Put(std::move(c), true), nullptr);
    std::vector<int> closed;
    Error err = pool.Close([&](Conn& c) {
        closed.push_back(c.id);
        return c.id == 1 ? Error() : errors::Errorf("close {}", c.id);
    });
    EXPECT_EQ(closed, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(err.Text(), "close 2");
    EXPECT_EQ(pool.GetStats().open, 0u);
}

TEST(Pool, ALeaseGivesItsConnectionBackOnEveryPath) {
    Fixture f;
    auto pool = f.Make();
    pool.SetMaxOpen(1);
    {
        auto [lease, err] = pool.Take(Context::Background());
        ASSERT_FALSE(err);
        EXPECT_EQ(lease->id, 1);
    }
    EXPECT_EQ(pool.GetStats().idle, 1u);
    auto fail_holding = [&] {
        auto taken = pool.Take(Context::Background());
        auto other = std::move(taken.value);  // given back once, by its new holder
        throw std::runtime_error("caller failed");
    };
    EXPECT_THROW(fail_holding(), std::runtime_error);
    EXPECT_EQ(pool.GetStats().idle, 1u);
    {
        auto [lease, err] = pool.Take(Context::Background());
        ASSERT_FALSE(err);
        EXPECT_EQ(lease->id, 1);
        lease.Drop();
    }
    EXPECT_EQ(pool.GetStats().open, 0u);  // dropped, not kept
    auto [lease, err] = pool.Take(Context::Background().WithTimeout(1s));
    ASSERT_FALSE(err) << err.Text();  // would time out had the slot leaked
    EXPECT_EQ(lease->id, 2);
}

TEST(Pool, IdleLimit) {
    Fixture f;
    auto pool = f.Make();
    pool.SetMaxIdle(1);
    std::unique_ptr<Conn> taken[3];
    for (auto& c : taken) c = Take(pool);
    struct {
        bool reuse;
        bool kept;
    } back[] = {{true, true}, {true, false} /* the idle list is full */, {false, false} /* not to be reused */};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.Put(std::move(taken[i]), back[i].reuse) == nullptr, back[i].kept) << i;
    EXPECT_EQ(pool.GetStats().open, 1u);
    pool.SetMaxIdle(0);  // drops the idle one
    EXPECT_EQ(pool.GetStats().open, 0u);
    EXPECT_EQ(pool.GetStats().idle, 0u);
    // An open limit below the idle limit lowers it.
    pool.SetMaxIdle(5);
    pool.SetMaxOpen(1);
    taken[0] = Take(pool);
    EXPECT_EQ(pool.Put(std::move(taken[0]), true), nullptr);
    pool.SetMaxOpen(kNoLimit);
    taken[0] = Take(pool);
    taken[1] = Take(pool);
    EXPECT_EQ(pool.Put(std::move(taken[0]), true), nullptr);
    EXPECT_NE(pool.Put(std::move(taken[1]), true), nullptr);
}

}  // namespace
}  // namespace service::pool
