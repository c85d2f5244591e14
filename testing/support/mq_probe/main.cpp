// mq_probe PORT wait|cleanup
//   wait:    connect, subscribe, print "ready", then stay up for 30 s and exit 0.
//   cleanup: connect, subscribe, run the clean-up, wait 1 s, print "closed" and exit 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/init/mq/client.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mq_probe PORT wait|cleanup\n");
        return 2;
    }
    service::config::MQTT cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = std::atoi(argv[1]);
    auto [mq, cleanup, err] = service::mq::NewMQ({}, cfg, {});
    if (err) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        return 3;
    }
    err = mq->Consume(service::Context::Background(), {"probe", "#"}, -1, [](auto&, auto&, auto&) {});
    if (err) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        return 4;
    }
    std::string mode = argv[2];
    if (mode == "cleanup") {
        cleanup();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("closed\n");
        return 0;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}
