/*
 * Runs a loopback HTTP server on a free port in a background thread from construction until
 * destruction. Three handlers serve /ping, /query and /write from the public fields, which tests
 * set and inspect directly. Every handler reads and writes those fields under mu_, so a test
 * touching them while requests may run must take mu_ as well.
 */
#pragma once
// A small InfluxDB 1.x HTTP stand-in in the test process: /ping, /query and /write answer
// what a test sets, and the writes are kept.

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeInflux {
  public:
    // Handlers are registered before binding so that no request can arrive unrouted.
    FakeInflux() {
        server_.Get("/ping", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            // Only the wait_for_leader parameter is kept, and each ping overwrites it.
            ping_query_ = req.get_param_value("wait_for_leader");
            res.status = ping_status_;
            res.set_content(ping_body_, "text/plain");
        });
        server_.Post("/query", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            res.status = query_status_;
            res.set_content(query_answer_, "application/json");
        });
        server_.Post("/write", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            writes_.push_back(req.body);
            // Only the latest write's db, rp and precision are kept, joined into one text, while
            // writes_ keeps every body in order.
            write_params_ = "db=" + req.get_param_value("db") + " rp=" + req.get_param_value("rp") +
                            " precision=" + req.get_param_value("precision");
            res.status = 204;
        });
        // Port 0 is never requested; the system picks a free loopback port, which Url reports.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeInflux() {
        // stop makes listen_after_bind return, so the join below cannot wait forever.
        server_.stop();
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Sets both status and body of every later /query answer under the same lock, so a request
    // never sees one without the other.
    void Answer(int status, std::string body) {
        std::lock_guard lock(mu_);
        query_status_ = status;
        query_answer_ = std::move(body);
    }

    httplib::Server server_;
    std::mutex mu_;
    // A ping answers 204 with an empty body until a test changes these.
    int ping_status_ = 204;
    std::string ping_body_;
    std::string ping_query_;
    int query_status_ = 200;
    std::string query_answer_;
    std::vector<std::string> writes_;
    std::string write_params_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
