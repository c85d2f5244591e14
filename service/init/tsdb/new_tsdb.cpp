#include "service/init/tsdb/new_tsdb.h"

#include "service/init/tsdb/influx.h"
#include "service/init/tsdb/taos.h"
#include "service/util/strings/strings.h"

namespace service::tsdb {

Opened<TSDB> NewTSDB(config::TSDB cfg) {
    const std::string kind = strings::Upper(cfg.DBType);
    if (kind == "TAOS") return taos::NewStore(cfg.Taos);
    if (kind == "INFLUX2") return influxdb::NewStore(cfg.Influx2);
    return influxdb::NewStore(cfg.Influx);
}

}  // namespace service::tsdb
