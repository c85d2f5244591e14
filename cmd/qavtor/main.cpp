// The qavtor entry: the command line and the start of the report service.
#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/cli.h"
#include "service/context/context.h"
#include "service/init/libraries.h"
#include "service/logger/logger.h"

namespace {
constexpr const char* VERSION = QAVTOR_VERSION;
}

int main(int argc, char** argv) {
    // Before anything else and undone last: also when the service ends with std::exit.
    static const service::Libraries libraries;
    service::logger::SetVersion(VERSION);
    const service::Context ctx = service::logger::NewTagContext(service::Context::Background(), "__main__");

    app::cli::App cmd;
    cmd.Name = "qavtor";
    cmd.Version = VERSION;
    cmd.Usage = "Nuvexa计量结果服务";
    cmd.Flags = {{"conf", "c", "配置文件(.json,.yaml,.toml)", true}};
    cmd.Action = [&](const app::cli::Context& c) {
        return app::Run(ctx, {app::SetConfigFile(c.String("conf")), app::SetVersion(VERSION)});
    };

    // A start that failed (usage, logger, a connection, the report) ends with status 1, so a
    // supervisor sees it whatever the log level lets through.
    if (auto err = cmd.Run(std::vector<std::string>(argv, argv + argc))) {
        service::logger::WithContext(ctx).Error(err.Text());
        return 1;
    }
    return 0;
}
