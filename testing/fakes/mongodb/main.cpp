// Runs the stand-in MongoDB server until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/fakes/mongodb.h"

// Options come in pairs; a trailing option without a value is ignored by the loop bound.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 27017;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--host") == 0) {
            host = argv[i + 1];
        } else if (std::strcmp(argv[i], "--port") == 0) {
            // atoi gives 0 for text that is not a number, which makes the server take a free port.
            port = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: fake_mongod [--host 127.0.0.1] [--port N]\n");
            return 2;
        }
    }
    if (host != "127.0.0.1" && host != "localhost") {
        std::fprintf(stderr, "fake_mongod listens on loopback only\n");
        return 2;
    }
    // The server reads the host with inet_pton, which needs the dotted form.
    if (host == "localhost") host = "127.0.0.1";

    // Signals are taken by a waiting thread so the serving threads never see them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Threads inherit the signal mask, so this must come before the server starts its threads.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    testsupport::FakeMongo server(host, port);
    if (!server.Error().empty()) {
        std::fprintf(stderr, "fake_mongod: %s\n", server.Error().c_str());
        return 1;
    }
    std::printf("fake_mongod listening on %s:%d\n", host.c_str(), server.Port());
    // Flushing lets a parent reading a pipe see the listening line, and the chosen port, at once.
    std::fflush(stdout);
    int sig = 0;
    // Returns once one of the blocked signals arrives, and Stop then joins every server thread
    // before exit.
    sigwait(&set, &sig);
    server.Stop();
    return 0;
}
