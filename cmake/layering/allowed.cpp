// A store that uses what it links.
#include "service/init/tsdb/tsdb.h"
#include "service/util/json/json.h"
