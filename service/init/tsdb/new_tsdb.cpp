/*
 * Chooses and opens the time-series store from the configured type, upper-cased so any letter case
 * matches. TAOS wraps a TDengine connection with its connection limit, INFLUX2 wraps a v2 client,
 * and any other value opens InfluxDB 1.x. A failed open returns only the error. A successful one
 * hands back the connector's clean-up beside the store.
 */
#include "service/init/tsdb/new_tsdb.h"

#include "service/init/influxdb/client.h"
#include "service/init/influxdb/v2/client.h"
#include "service/init/taos/driver.h"
#include "service/init/tsdb/influx.h"
#include "service/init/tsdb/taos.h"
#include "service/util/strings/strings.h"

namespace service::tsdb {

Opened<TSDB> NewTSDB(config::TSDB cfg) {
    const std::string kind = strings::Upper(cfg.DBType);
    // The match is exact after upper-casing, so "TAOS " with a trailing space falls through to
    // InfluxDB 1.x.
    if (kind == "TAOS") {
        auto [cli, cleanup, err] = taos::NewTaosDB(cfg.Taos);
        if (err) return {nullptr, nullptr, err};
        return {NewTaos(std::move(cli), cfg.Taos.MaxConn), std::move(cleanup), {}};
    }
    if (kind == "INFLUX2") {
        auto [cli, cleanup, err] = influxdb::v2::NewInfluxDB(cfg.Influx2);  // never fails
        return {NewInflux2(std::move(cli)), std::move(cleanup), {}};
    }
    // A clean-up function that comes back beside a failed ping is dropped with the error.
    auto [cli, cleanup, err] = influxdb::NewInfluxDB(cfg.Influx);
    if (err) return {nullptr, nullptr, err};
    return {NewInflux(std::move(cli)), std::move(cleanup), {}};
}

}  // namespace service::tsdb
