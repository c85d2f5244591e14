/*
 * Each key (kind, database, statement) gets one SharedAnswer through Enter, and the caller marked
 * first runs the statement and calls Fill. Other callers use TakeOrWait, which returns the stored
 * value or registers a wake callback that Fill runs.
 */
#include "internal/app/bll/answers.h"

namespace app::bll {

bool SharedAnswer::TakeOrWait(const std::function<void()>& wake, std::shared_ptr<const void>& value,
                              service::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!filled_) {
        wake_.push_back(wake);
        return false;
    }
    value = value_;
    err = err_;
    return true;
}

void SharedAnswer::Fill(std::shared_ptr<const void> value, service::Error err) {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard<std::mutex> lock(mu_);
        value_ = std::move(value);
        err_ = std::move(err);
        filled_ = true;
        // Waiters are taken out under the lock but called after it is released, so a woken task
        // may call TakeOrWait again without blocking on mu_.
        wake.swap(wake_);
    }
    for (auto& w : wake) w();
}

SharedAnswers::Entry SharedAnswers::Enter(std::type_index kind, const std::string& database,
                                          const std::string& statement) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, added] = answers_.try_emplace(Key{kind, database, statement});
    // try_emplace leaves an existing key untouched, so a repeated key gets the same answer with
    // first false.
    if (added) it->second = std::make_shared<SharedAnswer>();
    return {it->second, added};
}

}  // namespace app::bll
