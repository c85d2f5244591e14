#include "service/init/influxdb/v2/client.h"

namespace service::influxdb::v2 {

Opened<Client> NewInfluxDB(config::Influx2 cfg) {
    Options opts;
    opts.HTTP.TimeoutSeconds = cfg.Timeout;
    opts.HTTP.DialTimeoutSeconds = cfg.DialTimeout;
    opts.HTTP.MaxIdleConns = cfg.MaxIdleConns;
    opts.HTTP.MaxIdleConnsPerHost = cfg.MaxIdleConnsPerHost;
    opts.HTTP.IdleConnTimeoutSeconds = cfg.IdleConnTimeout;
    if (cfg.Timeout) opts.HTTPRequestTimeout = *cfg.Timeout;
    if (cfg.UseGZip) opts.UseGZip = *cfg.UseGZip;
    if (cfg.LogLevel) opts.LogLevel = *cfg.LogLevel;
    if (cfg.MaxRetries) opts.MaxRetries = *cfg.MaxRetries;
    auto cli = std::make_shared<Client>(cfg.Addr, cfg.Token, std::move(opts));
    Cleanup cleanup = [cli]() noexcept { cli->Close(); };
    return {std::move(cli), std::move(cleanup), {}};
}

}  // namespace service::influxdb::v2
