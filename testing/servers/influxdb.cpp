/*
 * Starts influxd from a generated config in a temporary folder and talks to it over HTTP through
 * libcurl. The constructor gives StartOnFreePorts an attempt that picks ports, writes the config,
 * launches the process and waits for all three ports, plus the log as failure text; it then polls
 * SHOW DATABASES until the UDP database shows up. Query posts one form-encoded statement and
 * returns whatever body arrived.
 */
#include "testing/servers/influxdb.h"

#include <curl/curl.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {
// libcurl write callback: appends size * n bytes to the string, and returning that full count
// tells libcurl everything was taken.
size_t Collect(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}
}  // namespace

// Only checks that influxd can be found.
bool InfluxdServer::Available() { return !FindProgram("influxd").empty(); }

InfluxdServer::InfluxdServer(const std::string& udp_database) : dir_(std::make_unique<TempDir>("influxd")) {
    const std::string conf = dir_->File("influxd.conf");
    const std::string log = dir_->File("influxd.log");
    StartOnFreePorts(
        "influxd",
        [&] {
            http_port_ = FreePort();
            int rpc_port = FreePort();
            while (rpc_port == http_port_) rpc_port = FreePort();
            udp_port_ = FreeUdpPort();
            // batch-size 1 and a 10 ms timeout get UDP points written promptly; reporting, monitor
            // storage, continuous queries and query logging are off.
            WriteFile(conf,
                      "reporting-disabled = true\n"
                      "bind-address = \"127.0.0.1:" +
                          std::to_string(rpc_port) +
                          "\"\n"
                          "[meta]\n  dir = \"" +
                          dir_->File("meta") +
                          "\"\n"
                          "[data]\n  dir = \"" +
                          dir_->File("data") + "\"\n  wal-dir = \"" + dir_->File("wal") +
                          "\"\n"
                          "  query-log-enabled = false\n"
                          "[monitor]\n  store-enabled = false\n"
                          "[continuous_queries]\n  enabled = false\n"
                          "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" +
                          std::to_string(http_port_) +
                          "\"\n"
                          "  log-enabled = false\n"
                          "[[udp]]\n  enabled = true\n  bind-address = \"127.0.0.1:" +
                          std::to_string(udp_port_) +
                          "\"\n"
                          "  database = \"" +
                          udp_database + "\"\n  batch-size = 1\n  batch-timeout = \"10ms\"\n");
            ProcessOptions opts;
            opts.argv = {"influxd", "-config", conf};
            opts.stderr_path = log;
            process_ = Process(opts);
            // Ready only once the HTTP, UDP and RPC ports are all open, each within 20 seconds.
            return WaitForOwnPort(process_, http_port_, std::chrono::seconds(20)) &&
                   WaitForOwnPort(process_, udp_port_, std::chrono::seconds(20), Transport::kUdp) &&
                   WaitForOwnPort(process_, rpc_port, std::chrono::seconds(20));
        },
        [&] { return ReadFile(log); });
    // The UDP listener creates its database in the background; wait until it exists.
    for (int i = 0; i < 100; ++i) {
        // Matches the quoted name in the answer; after 100 tries of 50 ms (about 5 seconds) the
        // constructor returns anyway without throwing.
        if (Query("SHOW DATABASES").find("\"" + udp_database + "\"") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

InfluxdServer::~InfluxdServer() { process_.Stop(); }

std::string InfluxdServer::Query(const std::string& statement, const std::string& database) const {
    std::string body;
    CURL* c = curl_easy_init();
    // A failed curl handle yields an empty body, the same as no answer.
    if (!c) return body;
    char* q = curl_easy_escape(c, statement.c_str(), static_cast<int>(statement.size()));
    std::string form = std::string("q=") + q;
    curl_free(q);
    // The statement is escaped, the database name is appended as given.
    if (!database.empty()) form += "&db=" + database;
    const std::string url = Url() + "/query";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl ignore proxy settings from the environment, so the
    // loopback request goes direct.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // POSTFIELDS makes this a POST; form outlives curl_easy_perform, which reads it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // The result is not checked: a failed request leaves an empty or partial body.
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return body;
}

}  // namespace testsupport
