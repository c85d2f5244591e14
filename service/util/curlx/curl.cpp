#include "service/util/curlx/curl.h"

#include <mutex>

namespace service::curlx {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace service::curlx
