// The runner of resumable tasks and the shared answers of a report.

#include "internal/app/bll/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <typeindex>

#include "internal/app/bll/answers.h"

namespace app::bll {
namespace {

using namespace std::chrono_literals;

// Pauses `pauses` times, then ends; counts its steps.
class Pausing final : public Task {
  public:
    Pausing(int pauses, std::atomic<int>& ended) : left_(pauses), ended_(ended) {}
    Next Step() noexcept override {
        if (left_-- > 0) return Next::After(100ms);
        ++ended_;
        return Next::Done();
    }

  private:
    int left_;
    std::atomic<int>& ended_;
};

// Many paused tasks hold no worker: 20,000 tasks of two 100 ms pauses each end on four
// workers long before the 1,000 s they would take if a pause held its worker.
TEST(TasksTest, PausesHoldNoWorker) {
    std::atomic<int> ended{0};
    const auto started = std::chrono::steady_clock::now();
    Tasks::Run(20000, 4, [&](size_t, Tasks&) { return std::make_unique<Pausing>(2, ended); });
    EXPECT_EQ(ended, 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// Waits for an answer. The last task fills it after it has begun to wait itself, so that it is
// woken before its step has returned (that wake counts); the others wait, parked, until then.
class Waiting final : public Task {
  public:
    Waiting(size_t index, size_t count, SharedAnswers& answers, Tasks& tasks, std::atomic<int>& got)
        : index_(index), count_(count), answers_(answers), tasks_(tasks), got_(got) {}
    Next Step() noexcept override {
        if (!answer_) {
            auto entry = answers_.Enter(std::type_index(typeid(int)), "db", "SELECT 1");
            answer_ = entry.answer;
            if (index_ == 0 && !entry.first) ADD_FAILURE() << "the first task does not run the statement";
        }
        std::shared_ptr<const void> value;
        service::Error err;
        if (!answer_->TakeOrWait([this] { tasks_.Wake(this); }, value, err)) {
            if (index_ + 1 == count_) answer_->Fill(std::make_shared<const int>(42), {});
            return Next::Woken();
        }
        if (!err && *std::static_pointer_cast<const int>(value) == 42) ++got_;
        return Next::Done();
    }

  private:
    size_t index_, count_;
    SharedAnswers& answers_;
    Tasks& tasks_;
    std::atomic<int>& got_;
    std::shared_ptr<SharedAnswer> answer_;
};

TEST(TasksTest, WaitingTasksAreWokenByTheAnswer) {
    SharedAnswers answers;
    std::atomic<int> got{0};
    constexpr size_t kTasks = 50;
    Tasks::Run(kTasks, 3,
               [&](size_t i, Tasks& tasks) { return std::make_unique<Waiting>(i, kTasks, answers, tasks, got); });
    EXPECT_EQ(got, int(kTasks));
}

// One answer per kind, database and exact statement text.
TEST(TasksTest, AnswersAreKeyedByKindDatabaseAndText) {
    SharedAnswers answers;
    const std::type_index kind(typeid(int));
    EXPECT_TRUE(answers.Enter(kind, "db", "SELECT 1").first);
    EXPECT_FALSE(answers.Enter(kind, "db", "SELECT 1").first);
    EXPECT_TRUE(answers.Enter(kind, "db", "SELECT 1 ").first);
    EXPECT_TRUE(answers.Enter(kind, "other", "SELECT 1").first);
    EXPECT_TRUE(answers.Enter(std::type_index(typeid(double)), "db", "SELECT 1").first);
    EXPECT_EQ(answers.Enter(kind, "db", "SELECT 1").answer, answers.Enter(kind, "db", "SELECT 1").answer);
}

}  // namespace
}  // namespace app::bll
