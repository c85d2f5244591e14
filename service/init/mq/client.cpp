/*
 * Chooses which broker client to open from the configured queue type.
 */
#include "service/init/mq/client.h"

#include "service/init/mq/mqtt.h"
#include "service/init/mq/rabbit.h"
#include "service/util/strings/strings.h"

namespace service::mq {

Opened<MQ> NewMQ(config::MQ cfg, config::MQTT mqtt_cfg, config::RabbitMQ rabbit_cfg) {
    // The match ignores case but not spaces, so " RABBIT" opens MQTT.
    if (strings::Upper(cfg.MQType) == "RABBIT") return NewRabbitMQ(rabbit_cfg);
    return NewMQTT(mqtt_cfg);
}

}  // namespace service::mq
