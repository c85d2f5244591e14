/*
 * Starts epmd and then a RabbitMQ broker for tests, each on loopback ports picked here, with every
 * path the broker writes to inside dir_. Each start goes through StartOnFreePorts with a step that
 * launches the process and reports whether it holds its port, plus a reader of its logs for the
 * error text. The broker's environment is kept in env_ so that Ctl reaches the same node with the
 * same cookie and epmd port; Stop ends the broker before the epmd it uses.
 */
#include "testing/servers/rabbitmq.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testsupport {
namespace {

const std::string kBin = "/usr/lib/rabbitmq/bin/";

}  // namespace

RabbitMqServer::RabbitMqServer() {
    const std::string script = kBin + "rabbitmq-server";
    std::string epmd = FindProgram("epmd");
    // Both epmd on the PATH and the server script are needed; without either, nothing is started.
    if (epmd.empty() || !std::filesystem::exists(script)) throw std::runtime_error("rabbitmq-server not found");
    for (const char* sub : {"mnesia", "log", "home"}) std::filesystem::create_directories(dir_.File(sub));
    std::string cookie = dir_.File("home/.erlang.cookie");
    // The cookie lives under the HOME given to both the broker and rabbitmqctl, so they read the
    // same one; it is then made readable by its owner alone.
    WriteFile(cookie, fmt::format("QAVTORTEST{}", FreePort()));
    ::chmod(cookie.c_str(), 0400);
    // An empty Erlang list: no plugins are enabled.
    WriteFile(dir_.File("enabled_plugins"), "[].\n");

    int epmd_port = 0;
    StartOnFreePorts(
        "epmd",
        [&] {
            // The broker's step below reads epmd_port and hands it over as ERL_EPMD_PORT.
            epmd_port = FreePort();
            ProcessOptions opts;
            opts.argv = {epmd, "-address", "127.0.0.1", "-port", std::to_string(epmd_port)};
            opts.stderr_path = dir_.File("epmd.err");
            epmd_ = Process(opts);
            return WaitForOwnPort(epmd_, epmd_port, std::chrono::seconds(5));
        },
        [&] { return ReadFile(dir_.File("epmd.err")); });

    StartOnFreePorts(
        "rabbitmq-server",
        [&] {
            port_ = FreePort();
            // The distribution port must differ from the AMQP port, so a clash draws again.
            int dist_port = FreePort();
            while (dist_port == port_) dist_port = FreePort();
            WriteFile(dir_.File("rabbitmq.conf"), fmt::format("listeners.tcp.1 = 127.0.0.1:{}\n", port_));
            env_ = {
                {"HOME", dir_.File("home")},
                {"ERL_EPMD_ADDRESS", "127.0.0.1"},
                {"ERL_EPMD_PORT", std::to_string(epmd_port)},
                {"RABBITMQ_MNESIA_BASE", dir_.File("mnesia")},
                {"RABBITMQ_LOG_BASE", dir_.File("log")},
                {"RABBITMQ_NODE_PORT", std::to_string(port_)},
                {"RABBITMQ_NODENAME", fmt::format("rabbit-{}@localhost", port_)},
                {"RABBITMQ_DIST_PORT", std::to_string(dist_port)},
                {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.File("enabled_plugins")},
                {"RABBITMQ_CONFIG_FILE", dir_.File("rabbitmq.conf")},
                {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
            };
            ProcessOptions opts;
            // The server script itself: it stops the broker when it gets SIGTERM.
            opts.argv = {script};
            opts.env = env_;
            opts.cwd = dir_.Path();
            opts.stdout_path = dir_.File("server.out");
            opts.stderr_path = dir_.File("server.err");
            broker_ = Process(opts);
            if (WaitForOwnPort(broker_, port_, std::chrono::seconds(60))) return true;
            // A broker that hangs on is stopped within the grace time, not the destructor's.
            broker_.Stop(std::chrono::seconds(20));
            return false;
        },
        [&] { return ReadFile(dir_.File("server.out")) + ReadFile(dir_.File("server.err")); });
}

RabbitMqServer::~RabbitMqServer() { Stop(); }

void RabbitMqServer::Stop() {
    // The broker gets the same 20 s grace as in the constructor, and stops before epmd.
    if (broker_.Pid() > 0 && broker_.Running()) broker_.Stop(std::chrono::seconds(20));
    if (epmd_.Pid() > 0 && epmd_.Running()) epmd_.Stop();
}

void RabbitMqServer::Ctl(const std::vector<std::string>& args) const {
    ProcessOptions opts;
    // rabbitmqctl runs with the broker's environment, so it sees the same HOME, cookie and epmd
    // port, and is pointed at the broker's node name.
    opts.argv = {kBin + "rabbitmqctl", "--node", env_.at("RABBITMQ_NODENAME")};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = env_;
    RunResult r = Run(opts, std::chrono::seconds(60));
    if (r.status != 0) throw std::runtime_error(fmt::format("rabbitmqctl {} failed: {}{}", args.at(0), r.out, r.err));
}

}  // namespace testsupport
