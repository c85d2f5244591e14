// The step functions of the wiring: each opens one connection from its sections of the
// configuration record, read when the step runs.
#include "internal/app/config/config.h"
#include "internal/app/wire_gen.h"
#include "service/init/tsdb/new_tsdb.h"

namespace app {

Opened<service::cron::Cron> StepCron() { return service::cron::InitCron(); }

Opened<service::redisdb::Client> InitRedisDB() { return service::redisdb::NewRedisDB(config::C.Redis); }

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::redisdb::Client> redis) {
    return service::api::NewClient(std::move(redis), config::C.API);
}

Opened<service::mq::MQ> InitMQ() { return service::mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ); }

Opened<service::mongodb::Client> InitMongoDB() { return service::mongodb::NewMongoDB(config::C.Mongo); }

Opened<SqlEngine> StepOracle() { return InitOracle(config::C.Oracle); }

Opened<service::tsdb::TSDB> InitTSDB() { return service::tsdb::NewTSDB(config::C.TSDB); }

}  // namespace app
