// fake_platform --port N --fixture FILE: serves the project and node lists of the fixture on
// 127.0.0.1 until SIGTERM or SIGINT.
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testing/fakes/platform.h"

int main(int argc, char** argv) {
    int port = 0;
    std::string fixture_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--fixture") == 0) fixture_path = argv[i + 1];
    }
    std::ifstream in(fixture_path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto fixture = service::json::Value::parse(ss.str(), nullptr, false);
    if (fixture.is_discarded()) {
        std::cerr << "fake_platform: cannot read fixture " << fixture_path << "\n";
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    testsupport::FakePlatform platform(std::move(fixture));
    if (platform.Start(port) <= 0) {
        std::cerr << "fake_platform: cannot listen on port " << port << "\n";
        return 2;
    }
    std::cout << "listening on " << platform.Host() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    platform.Stop();
    return 0;
}
