#include "internal/app/wire_gen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// Steps that record what they open and close; `failing` names the step that fails.
struct Recorder {
    std::vector<std::string> log;

    template <class T>
    std::function<Opened<T>()> Step(const std::string& name, const std::string& failing) {
        return [this, name, failing] {
            log.push_back("open " + name);
            Opened<T> r;
            // A failing step may hand a clean-up beside its error; it must never run.
            r.cleanup = [this, name] { log.push_back("close " + name); };
            if (name == failing) {
                r.err = service::errors::Plain(name + " failed");
            } else {
                r.value = std::shared_ptr<T>(static_cast<T*>(nullptr));
            }
            return r;
        };
    }

    Steps Make(const std::string& failing) {
        Steps s;
        s.cron = Step<service::cron::Cron>("cron", failing);
        s.redis = Step<service::redisdb::Client>("redis", failing);
        s.api = [this](std::shared_ptr<service::redisdb::Client>) {
            log.push_back("open api");
            return std::shared_ptr<service::api::Client>();
        };
        s.mq = Step<service::mq::MQ>("mq", failing);
        s.mongo = Step<service::mongodb::Client>("mongo", failing);
        s.oracle = Step<SqlEngine>("oracle", failing);
        s.tsdb = Step<service::tsdb::TSDB>("tsdb", failing);
        return s;
    }
};

using Log = std::vector<std::string>;

TEST(WiringTest, OpensInOrderAndClosesInReverse) {
    Recorder rec;
    Injected got = BuildInjector(rec.Make(""));
    ASSERT_FALSE(got.err);
    ASSERT_TRUE(got.injector);
    EXPECT_EQ(rec.log,
              (Log{"open cron", "open redis", "open api", "open mq", "open mongo", "open oracle", "open tsdb"}));
    rec.log.clear();
    got.cleanup();
    EXPECT_EQ(rec.log, (Log{"close tsdb", "close oracle", "close mongo", "close mq", "close redis", "close cron"}));
}

TEST(WiringTest, AFailingStepClosesWhatCameBeforeNewestFirst) {
    const std::vector<std::pair<std::string, Log>> cases = {
        {"cron", {"open cron"}},
        {"redis", {"open cron", "open redis", "close cron"}},
        {"mq", {"open cron", "open redis", "open api", "open mq", "close redis", "close cron"}},
        {"mongo",
         {"open cron", "open redis", "open api", "open mq", "open mongo", "close mq", "close redis", "close cron"}},
        {"oracle",
         {"open cron", "open redis", "open api", "open mq", "open mongo", "open oracle", "close mongo", "close mq",
          "close redis", "close cron"}},
        {"tsdb",
         {"open cron", "open redis", "open api", "open mq", "open mongo", "open oracle", "open tsdb", "close oracle",
          "close mongo", "close mq", "close redis", "close cron"}},
    };
    for (const auto& [failing, want] : cases) {
        SCOPED_TRACE(failing);
        Recorder rec;
        Injected got = BuildInjector(rec.Make(failing));
        EXPECT_EQ(got.err.Text(), failing + " failed");
        EXPECT_FALSE(got.injector);
        EXPECT_FALSE(got.cleanup);
        EXPECT_EQ(rec.log, want);
    }
}

}  // namespace
}  // namespace app
