// A store that reaches into the Redis connector's inside.
#include "service/init/redisdb/connection.h"
