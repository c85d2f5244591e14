/*
 * Starts a mosquitto broker on a free loopback port with a generated config in a temporary folder,
 * optionally refusing anonymous clients. Each start attempt picks a port, writes the config,
 * launches and waits up to 10 seconds, with the log as failure text; Stop, also run by the
 * destructor, ends only a running process.
 */
#include "testing/servers/mosquitto.h"

#include <fmt/format.h>

#include <stdexcept>

namespace testsupport {

MosquittoServer::MosquittoServer(bool allow_anonymous) {
    std::string program = FindProgram("mosquitto");
    if (program.empty()) throw std::runtime_error("mosquitto not found");
    std::string conf = dir_.File("mosquitto.conf");
    std::string log = dir_.File("mosquitto.log");
    StartOnFreePorts(
        "mosquitto",
        [&] {
            port_ = FreePort();
            // Persistence is off so no state is kept between runs; logging goes to stderr, which
            // lands in the log file.
            WriteFile(conf,
                      fmt::format("listener {} 127.0.0.1\nallow_anonymous {}\npersistence false\nlog_dest stderr\n",
                                  port_, allow_anonymous ? "true" : "false"));
            ProcessOptions opts;
            opts.argv = {program, "-c", conf};
            opts.cwd = dir_.Path();
            opts.stderr_path = log;
            process_ = Process(opts);
            return WaitForOwnPort(process_, port_, std::chrono::seconds(10));
        },
        [&] { return ReadFile(log); });
}

MosquittoServer::~MosquittoServer() { Stop(); }

void MosquittoServer::Stop() {
    if (process_.Pid() > 0 && process_.Running()) process_.Stop();
}

}  // namespace testsupport
