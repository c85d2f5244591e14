/*
 * Starts a private RabbitMQ broker on loopback for a test, with its own epmd, Erlang cookie,
 * mnesia data, logs and config under a temporary folder. The constructor brings up epmd first and
 * waits for its port, then runs the broker script with that environment extended and waits up to
 * 60 seconds for the AMQP port. Stop, called by the destructor and on a failed start, ends the
 * broker before epmd.
 */
#include "testing/rabbitmq_server.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testsupport {

RabbitMqServer::RabbitMqServer() {
    const std::string script = "/usr/lib/rabbitmq/bin/rabbitmq-server";
    std::string epmd = FindProgram("epmd");
    if (epmd.empty() || !std::filesystem::exists(script)) throw std::runtime_error("rabbitmq-server not found");
    port_ = FreePort();
    int epmd_port = FreePort();
    int dist_port = FreePort();
    // These folders must exist before Erlang uses them as mnesia base, log base and HOME.
    for (const char* sub : {"mnesia", "log", "home"}) std::filesystem::create_directories(dir_.File(sub));
    std::string cookie = dir_.File("home/.erlang.cookie");
    // The cookie embeds the broker port, so two servers on one machine get different cookies; it
    // is then made owner-read only.
    WriteFile(cookie, fmt::format("QAVTORTEST{}", port_));
    ::chmod(cookie.c_str(), 0400);
    WriteFile(dir_.File("enabled_plugins"), "[].\n");
    WriteFile(dir_.File("rabbitmq.conf"), fmt::format("listeners.tcp.1 = 127.0.0.1:{}\n", port_));

    // HOME and the epmd address and port are shared by both processes, so the broker finds this
    // epmd and this cookie.
    std::map<std::string, std::string> env = {
        {"HOME", dir_.File("home")},
        {"ERL_EPMD_ADDRESS", "127.0.0.1"},
        {"ERL_EPMD_PORT", std::to_string(epmd_port)},
    };
    ProcessOptions epmd_opts;
    epmd_opts.argv = {epmd, "-address", "127.0.0.1", "-port", std::to_string(epmd_port)};
    epmd_opts.env = env;
    epmd_ = Process(epmd_opts);
    // The broker registers its node with epmd, so it starts only once epmd listens.
    if (!WaitForPort(epmd_port, std::chrono::seconds(5))) throw std::runtime_error("epmd did not start");

    env.insert({
        {"RABBITMQ_MNESIA_BASE", dir_.File("mnesia")},
        {"RABBITMQ_LOG_BASE", dir_.File("log")},
        {"RABBITMQ_NODE_PORT", std::to_string(port_)},
        {"RABBITMQ_NODENAME", fmt::format("rabbit-{}@localhost", port_)},
        {"RABBITMQ_DIST_PORT", std::to_string(dist_port)},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.File("enabled_plugins")},
        {"RABBITMQ_CONFIG_FILE", dir_.File("rabbitmq.conf")},
        {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
    });
    ProcessOptions opts;
    // The server script itself: it stops the broker when it gets SIGTERM.
    opts.argv = {script};
    opts.env = env;
    opts.cwd = dir_.Path();
    opts.stdout_path = dir_.File("server.out");
    opts.stderr_path = dir_.File("server.err");
    broker_ = Process(opts);
    // A throwing constructor never runs ~RabbitMqServer, so Stop is called here before both logs
    // go into the exception.
    if (!WaitForPort(port_, std::chrono::seconds(60))) {
        std::string out = ReadFile(dir_.File("server.out")) + ReadFile(dir_.File("server.err"));
        Stop();
        throw std::runtime_error("rabbitmq-server did not start: " + out);
    }
}

RabbitMqServer::~RabbitMqServer() { Stop(); }

void RabbitMqServer::Stop() {
    // Pid() > 0 skips a Process that was never started; the broker gets 20 seconds to shut down.
    if (broker_.Pid() > 0 && broker_.Running()) broker_.Stop(std::chrono::seconds(20));
    if (epmd_.Pid() > 0 && epmd_.Running()) epmd_.Stop();
}

}  // namespace testsupport
