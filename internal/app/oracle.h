#pragma once
// The report's Oracle engine: the SQL engine opened under the driver name "oracle" on the
// database of the Oracle settings, echoing every statement on standard output.

#include "internal/app/config/config.h"
#include "internal/app/oracle_engine.h"
#include "service/init/opened.h"

namespace app {

// Opens the engine on the Oracle database of the settings, applies the pool limits that are
// not 0, pings it and switches the statement echo on. The echo and the clean-up's error line
// go to `out` (standard output by default).
service::Opened<SqlEngine> InitOracle(const config::Oracle& c, EchoSink out = StdoutSink());

}  // namespace app
