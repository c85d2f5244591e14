#pragma once
// A local HTTP server on 127.0.0.1 for the REST client's tests: it records every request
// as it arrived and answers each with what the test set.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;                               // the raw request target: encoded path and query text
    std::string path;                                 // the encoded path alone
    std::string query;                                // the raw query text, without "?"
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The value of a header (any letter case), or "<absent>".
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

struct CannedAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
};

class RestServer {
  public:
    RestServer();
    ~RestServer();
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    int Port() const { return port_; }
    std::string HostPort() const;  // "127.0.0.1:port"

    void Answer(CannedAnswer a);
    std::vector<RecordedRequest> Requests() const;
    RecordedRequest Last() const;  // the last request; an empty record when there is none
    void Clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace testsupport
