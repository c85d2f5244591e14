#pragma once
// A stand-in for the platform's project and node services on loopback: it answers the
// project list ("/spm/project") and the node list ("/core/node", filtered by the model id
// of the query and the project header) from a fixture, checks the bearer token of each
// request and records what it was asked.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/json.h"

namespace httplib {
class Server;
}

namespace testsupport {

// Fixture layout:
// {"tokens": {"baseToken": "t0", "<project>": "t1"},      access tokens expected per project
//  "projects": [{"id": "p1", "name": "..."}],
//  "nodes": {"p1": [{"id": "w1", "name": "...", "uid": "...", "model": {"id": "m", "name": ""}, "custom": {}}]},
//  "projectStatus": 200, "projectBody": "...",         optional: answer the project list so instead,
//  "projectHeaders": {"Location": "..."},              with these header lines
//  "nodeAnswers": {"p1": {"status": 302, "headers": {"Location": "..."}, "body": "..."}}}
//                                                      optional: answer a project's node list so instead;
//                                                      {"endless": true}: a chunked answer that never ends
class FakePlatform {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::string query;  // the "query" parameter
        std::string project;
        std::string authorization;
    };

    explicit FakePlatform(service::json::Value fixture);
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // Listens on 127.0.0.1:port (0: a free port); returns the port.
    int Start(int port = 0);
    void Stop();
    int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<Request> Requests() const;

  private:
    service::json::Value fixture_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};  // ends the endless answers
    mutable std::mutex mu_;
    std::vector<Request> requests_;
};

}  // namespace testsupport
