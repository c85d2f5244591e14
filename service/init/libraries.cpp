#include "service/init/libraries.h"

#include <curl/curl.h>

#include "service/init/mongodb/mongodb.h"

namespace service {

Libraries::Libraries() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    mongodb::InitDriver();
}

Libraries::~Libraries() {
    mongodb::CleanupDriver();
    curl_global_cleanup();
}

}  // namespace service
