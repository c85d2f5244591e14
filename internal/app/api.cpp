/*
 * Builds the API client from the given Redis client and the API section of config::C, read at call
 * time.
 */
#include "internal/app/wire_gen.h"

namespace app {

std::shared_ptr<service::api::Client> InitAPIClient(std::shared_ptr<service::redisdb::Client> redis) {
    return service::api::NewClient(std::move(redis), config::C.API);
}

}  // namespace app
