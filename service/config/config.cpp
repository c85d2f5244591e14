/*
 * Builds the broker addresses of the MQTT and RabbitMQ sections from their fields, inserting each
 * value as is.
 */
#include "service/config/config.h"

#include <fmt/format.h>

namespace service::config {

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
    return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace service::config
