#include "internal/app/app.h"

#include "service/logger/logger.h"

namespace app {
int Main(int argc, char** argv, const char* version) {
    service::logger::SetVersion(version);
    return 0;
}
}  // namespace app
