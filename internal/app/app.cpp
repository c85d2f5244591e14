#include "internal/app/app.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/wire_gen.h"
#include "service/init/logger/logger.h"
#include "service/logger/logger.h"

namespace app {

Option SetConfigFile(std::string s) {
    return [s = std::move(s)](options& o) { o.ConfigFile = s; };
}

Option SetVersion(std::string s) {
    return [s = std::move(s)](options& o) { o.Version = s; };
}

std::pair<Cleanup, service::Error> InitLogger() { return service::logger::NewLogger(config::C.Log); }

void SetHeapPolicy() {
    // Blocks of a megabyte and more (the store's answers and their index) are mapped on their
    // own and go back to the system when freed. A fixed threshold also keeps glibc from raising
    // it, and the trim threshold with it, once the first large block is freed: the report's
    // answers would then be carved from the task threads' arenas, whose freed tops malloc_trim
    // does not give back, and stay resident for the idle rest of the day.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

std::pair<Cleanup, service::Error> Init(const service::Context& ctx, const std::vector<Option>& opts) {
    SetHeapPolicy();
    options o;
    for (const auto& set : opts) set(o);
    config::MustLoad({o.ConfigFile});
    config::PrintWithJSON();
    service::logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode,
                                            o.Version, static_cast<long>(::getpid()));
    auto [logger_cleanup, err] = InitLogger();
    if (err) return {nullptr, err};
    auto [injector, injector_cleanup, injector_err] = BuildInjector();
    if (injector_err) return {nullptr, injector_err};
    service::Error report_err = injector->ServiceMeasureBll->Start();
    // What the report held is freed by now; give the freed heap back for the idle rest of the day.
    ::malloc_trim(0);
    if (report_err) return {nullptr, report_err};
    return {[injector_cleanup = std::move(injector_cleanup), logger_cleanup = std::move(logger_cleanup)] {
                if (injector_cleanup) injector_cleanup();
                if (logger_cleanup) logger_cleanup();
            },
            {}};
}

namespace {

bool Terminates(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT; }

// Holds one pending signal; a signal that finds it taken is dropped, except that a termination
// signal joins a waiting hangup, to be taken after it: a supervisor's stop is never lost, and
// the hangup is still handled (and logged) first.
// Shared with the signal-reading thread, which outlives Run, so it is never destroyed.
class SignalQueue {
  public:
    void Offer(int sig) {
        std::lock_guard lock(mu_);
        const bool joins_hangup = pending_.size() == 1 && pending_.front() == SIGHUP && Terminates(sig);
        if (!pending_.empty() && !joins_hangup) return;
        pending_.push_back(sig);
        cv_.notify_one();
    }
    int Take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty(); });
        int sig = pending_.front();
        pending_.pop_front();
        return sig;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<int> pending_;  // one signal, or a hangup and the stop that joined it
};

const char* SignalName(int sig) {
    switch (sig) {
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        case SIGQUIT:
            return "quit";
        default:
            return "unknown";
    }
}

// Blocks the termination signals in this thread (and every thread started after it) and
// starts the one thread that reads them into the queue.
SignalQueue& Subscribe() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    auto* queue = new SignalQueue();  // lives for the whole process
    std::thread([queue, set] {
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) queue->Offer(sig);
        }
    }).detach();
    return *queue;
}

}  // namespace

service::Error Run(const service::Context& ctx, const std::vector<Option>& opts) {
    SignalQueue& queue = Subscribe();
    auto [cleanup, err] = Init(ctx, opts);
    if (err) return err;
    int status = 0;
    while (true) {
        int sig = queue.Take();
        service::logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
        if (!Terminates(sig)) continue;
        status = 0;
        break;
    }
    if (cleanup) cleanup();
    service::logger::WithContext(ctx).Info("服务退出");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace app
