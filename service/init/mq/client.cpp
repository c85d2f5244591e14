#include "service/init/mq/client.h"

#include "service/init/mq/mqtt.h"
#include "service/init/mq/rabbit.h"
#include "service/util/strings/strings.h"

namespace service::mq {

Opened<MQ> NewMQ(config::MQ cfg, config::MQTT mqtt_cfg, config::RabbitMQ rabbit_cfg) {
    if (strings::Upper(cfg.MQType) == "RABBIT") return NewRabbitMQ(rabbit_cfg);
    return NewMQTT(mqtt_cfg);
}

std::string JoinTopic(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> SplitN(std::string_view text, char sep, int64_t n) {
    std::vector<std::string> parts;
    if (n == 0) return parts;
    while (n < 0 || static_cast<int64_t>(parts.size()) + 1 < n) {
        auto pos = text.find(sep);
        if (pos == std::string_view::npos) break;
        parts.emplace_back(text.substr(0, pos));
        text.remove_prefix(pos + 1);
    }
    parts.emplace_back(text);
    return parts;
}

}  // namespace service::mq
