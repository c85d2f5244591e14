#include "internal/app/wire_gen.h"

namespace app {

Opened<service::redisdb::Client> InitRedisDB() { return service::redisdb::NewRedisDB(config::C.Redis); }

}  // namespace app
