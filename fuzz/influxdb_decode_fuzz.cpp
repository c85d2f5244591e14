// The decoder of the time-series store's query answers.
#include <cstddef>
#include <cstdint>

#include "service/init/influxdb/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    service::influxdb::Body body;
    if (!body.Append(reinterpret_cast<const char*>(data), size)) return 0;
    (void)service::influxdb::DecodeResponse(std::move(body));
    return 0;
}
