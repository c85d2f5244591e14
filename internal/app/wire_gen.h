#pragma once
// The wiring of the report service: opens every connection in a fixed order, hands them to
// the report job and gives back one clean-up function that closes them in reverse order.

#include <functional>
#include <memory>

#include "internal/app/bll/b_qavtor.h"
#include "internal/app/config/config.h"
#include "internal/app/oracle.h"
#include "service/errors/errors.h"
#include "service/init/cron/cron.h"
#include "service/init/opened.h"

namespace app {

// What a step gives: its object, its clean-up function and an error.
using service::Cleanup;
using service::Opened;

struct Injector {
    std::shared_ptr<bll::ServiceMeasure> ServiceMeasureBll;
};

// The step functions, each in the source file named after its connection (redis, api, mq,
// mongo, tsdb); each reads its sections from the configuration record when it runs.
Opened<service::redisdb::Client> InitRedisDB();
std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::redisdb::Client> redis);
Opened<service::mq::MQ> InitMQ();
Opened<service::mongodb::Client> InitMongoDB();
Opened<service::tsdb::TSDB> InitTSDB();

// The steps in their order; tests put recorders in their place. The scheduler needs no
// section, and Oracle's record is read when its step runs.
struct Steps {
    std::function<Opened<service::cron::Cron>()> cron = service::cron::InitCron;
    std::function<Opened<service::redisdb::Client>()> redis = InitRedisDB;
    std::function<std::shared_ptr<service::api::Client>(std::shared_ptr<service::redisdb::Client>)> api = InitAPIClient;
    std::function<Opened<service::mq::MQ>()> mq = InitMQ;
    std::function<Opened<service::mongodb::Client>()> mongo = InitMongoDB;
    std::function<Opened<SqlEngine>()> oracle = [] { return InitOracle(config::C.Oracle); };
    std::function<Opened<service::tsdb::TSDB>()> tsdb = InitTSDB;
};

struct Injected {
    std::shared_ptr<Injector> injector;
    Cleanup cleanup;
    service::Error err;
};

// Opens scheduler, Redis, REST client, queue, MongoDB, Oracle and store in this order. When a
// step fails, the clean-ups of the steps before it run newest first (never the failing
// step's own) and its error comes back unchanged. On success the combined clean-up closes the
// store, Oracle, MongoDB, the queue, Redis and the scheduler, in this order.
Injected BuildInjector(const Steps& steps = Steps{});

}  // namespace app
