#pragma once
// Opens the store the configuration names. The only place that knows every store.

#include "service/config/config.h"
#include "service/init/opened.h"
#include "service/init/tsdb/tsdb.h"

namespace service::tsdb {

// Picks the store that cfg.DBType names ("TAOS", "INFLUX2", else InfluxDB 1.x) and opens it.
Opened<TSDB> NewTSDB(config::TSDB cfg);

}  // namespace service::tsdb
