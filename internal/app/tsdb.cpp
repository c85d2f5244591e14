#include "internal/app/wire_gen.h"
#include "service/init/tsdb/new_tsdb.h"

namespace app {

Opened<service::tsdb::TSDB> InitTSDB() { return service::tsdb::NewTSDB(config::C.TSDB); }

}  // namespace app
