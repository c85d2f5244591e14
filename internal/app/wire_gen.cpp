#include "internal/app/wire_gen.h"

#include <vector>

namespace app {
namespace {

// Clean-up functions of the steps that succeeded, run newest first.
class CleanupStack {
  public:
    void Push(Cleanup c) {
        if (c) cleanups_.push_back(std::move(c));
    }
    void RunAll() {
        for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
        cleanups_.clear();
    }
    Cleanup Combined() {
        return [cleanups = std::move(cleanups_)]() mutable {
            for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
        };
    }

  private:
    std::vector<Cleanup> cleanups_;
};

// Runs one step; on failure closes what was opened before it and reports the error.
template <class T, class F>
bool Step(F&& open, std::shared_ptr<T>& out, CleanupStack& opened, service::Error& err) {
    Opened<T> r = open();
    if (r.err) {
        opened.RunAll();
        err = r.err;
        return false;
    }
    out = std::move(r.value);
    opened.Push(std::move(r.cleanup));
    return true;
}

}  // namespace

Injected BuildInjector(const Steps& steps) {
    auto job = std::make_shared<bll::ServiceMeasure>();
    CleanupStack opened;
    service::Error err;
    if (!Step(steps.cron, job->C, opened, err)) return {nullptr, nullptr, err};
    if (!Step(steps.redis, job->RedisDB, opened, err)) return {nullptr, nullptr, err};
    job->APIClient = steps.api(job->RedisDB);
    if (!Step(steps.mq, job->Mq, opened, err)) return {nullptr, nullptr, err};
    if (!Step(steps.mongo, job->DB, opened, err)) return {nullptr, nullptr, err};
    if (!Step(steps.oracle, job->Mysql, opened, err)) return {nullptr, nullptr, err};
    if (!Step(steps.tsdb, job->TSDBClient, opened, err)) return {nullptr, nullptr, err};
    auto injector = std::make_shared<Injector>();
    injector->ServiceMeasureBll = std::move(job);
    return {std::move(injector), opened.Combined(), {}};
}

}  // namespace app
