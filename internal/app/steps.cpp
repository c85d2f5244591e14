// The step functions of the wiring: each opens one connection from its sections of the
// configuration record, read when the step runs.
#include "internal/app/config/config.h"
#include "internal/app/wire_gen.h"

namespace app {

Opened<service::cron::Cron> StepCron() {
    auto r = service::cron::InitCron();
    return {std::move(r.cron), std::move(r.cleanup), std::move(r.err)};
}

Opened<service::redisdb::Client> InitRedisDB() {
    auto r = service::redisdb::NewRedisDB(config::C.Redis);
    return {std::move(r.client), std::move(r.cleanup), std::move(r.err)};
}

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::redisdb::Client> redis) {
    return service::api::NewClient(std::move(redis), config::C.API);
}

Opened<service::mq::MQ> InitMQ() {
    auto r = service::mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ);
    return {std::move(r.mq), std::move(r.cleanup), std::move(r.err)};
}

Opened<service::mongodb::Client> InitMongoDB() {
    auto r = service::mongodb::NewMongoDB(config::C.Mongo);
    return {std::move(r.client), std::move(r.cleanup), std::move(r.err)};
}

Opened<SqlEngine> StepOracle() {
    auto r = InitOracle(config::C.Oracle);
    return {std::move(r.engine), std::move(r.cleanup), std::move(r.err)};
}

Opened<service::tsdb::TSDB> InitTSDB() {
    auto r = service::tsdb::NewTSDB(config::C.TSDB);
    return {std::move(r.value), std::move(r.cleanup), std::move(r.err)};
}

}  // namespace app
