/*
 * Opens the message queue from the MQ, MQTT and RabbitMQ settings.
 */
#include "internal/app/wire_gen.h"

namespace app {

Opened<service::mq::MQ> InitMQ() { return service::mq::NewMQ(config::C.MQ, config::C.MQTT, config::C.RabbitMQ); }

}  // namespace app
