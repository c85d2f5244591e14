#pragma once
// The answers of one report's statements, one per kind of answer, database and exact
// statement text: the first task that asks for a statement runs it, every other task that
// asks for the same one while the report runs gets that one answer, read-only, or its error.
// Safe for concurrent use; everything is freed with the report.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include "service/errors/errors.h"

namespace app::bll {

// One statement's answer, filled once.
class SharedAnswer {
  public:
    // When the answer is there: true, with `value` (empty after an error) and `err` set. Else
    // false: `wake` is called once it is there, from the thread that fills it.
    bool TakeOrWait(const std::function<void()>& wake, std::shared_ptr<const void>& value, service::Error& err);
    // Fills the answer and wakes every task that waits for it. Called once.
    void Fill(std::shared_ptr<const void> value, service::Error err);

  private:
    std::mutex mu_;
    bool filled_ = false;                      // guarded by mu_
    std::shared_ptr<const void> value_;        // guarded by mu_ until filled_, then read-only
    service::Error err_;                       // likewise
    std::vector<std::function<void()>> wake_;  // guarded by mu_
};

class SharedAnswers {
  public:
    // The answer of `statement` on `database` of the kind `kind`; `first` is true for the one
    // caller that is to run the statement and Fill the answer.
    struct Entry {
        std::shared_ptr<SharedAnswer> answer;
        bool first = false;
    };
    Entry Enter(std::type_index kind, const std::string& database, const std::string& statement);

  private:
    using Key = std::tuple<std::type_index, std::string, std::string>;
    std::mutex mu_;
    std::map<Key, std::shared_ptr<SharedAnswer>> answers_;  // guarded by mu_
};

}  // namespace app::bll
