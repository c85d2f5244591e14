/*
 * Serves two platform endpoints on loopback from a JSON fixture given at construction. Each
 * request is recorded under mu_ before it is answered. Tokens in the fixture gate access per
 * project, and optional fixture entries replace the normal answers with fixed or endless ones.
 * Start binds and runs the server on a thread, and Stop sets stopping_ before stopping the server
 * so endless bodies end.
 */
#include "testing/fakes/platform.h"

#include <httplib.h>

#include "testing/fakes/raw_http.h"

namespace testsupport {

using service::json::Value;

namespace {

// An answer as a fixture gives it: status, header lines and body, or an endless body.
void Answer(const Value& spec, httplib::Response& res, const std::atomic<bool>& stopping) {
    // Status defaults to 200; each header value must be a string.
    res.status = spec.value("status", 200);
    const Value headers = spec.value("headers", Value::object());
    for (auto it = headers.begin(); it != headers.end(); ++it) res.set_header(it.key(), it.value().get<std::string>());
    if (spec.value("endless", false)) {
        // Only stopping is captured, by reference to the member, because the provider runs after
        // this function has returned.
        res.set_chunked_content_provider("application/json", [&stopping](size_t, httplib::DataSink& sink) {
            SendEndless([&sink](const char* data, size_t size) { return sink.write(data, size); },
                        [&stopping] { return stopping.load(); });
            return false;  // never a last chunk
        });
        return;
    }
    res.set_content(spec.value("body", std::string()), "application/json");
}

}  // namespace

FakePlatform::FakePlatform(Value fixture) : fixture_(std::move(fixture)), server_(std::make_unique<httplib::Server>()) {
    auto authorised = [this](const httplib::Request& req, const std::string& project) {
        // A fixture without "tokens" authorises nobody.
        const Value& tokens = fixture_.contains("tokens") ? fixture_["tokens"] : Value::object();
        auto it = tokens.find(project);
        if (it == tokens.end()) return false;
        // The header must be exactly "Bearer " followed by the project's token.
        return req.get_header_value("Authorization") == "Bearer " + it->get<std::string>();
    };
    auto record = [this](const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mu_);
        // Method, path, the query parameter, the project header and the Authorization header are
        // stored for Requests to return.
        requests_.push_back({req.method, req.path, req.get_param_value("query"),
                             req.get_header_value("x-request-project"), req.get_header_value("Authorization")});
    };

    server_->Get("/spm/project", [=, this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // A projectStatus entry answers before the token check, so it also serves to test error
        // replies.
        if (fixture_.contains("projectStatus")) {
            Answer({{"status", fixture_["projectStatus"]},
                    {"body", fixture_.value("projectBody", std::string())},
                    {"headers", fixture_.value("projectHeaders", Value::object())}},
                   res, stopping_);
            return;
        }
        // The project list is guarded by the token stored under the "baseToken" key.
        if (!authorised(req, "baseToken")) {
            res.status = 401;
            res.set_content("invalid token", "text/plain");
            return;
        }
        res.set_content(fixture_.value("projects", Value::array()).dump(), "application/json");
    });

    server_->Get("/core/node", [=, this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::string project = req.get_header_value("x-request-project");
        if (!authorised(req, project)) {
            res.status = 401;
            res.set_content("invalid token", "text/plain");
            return;
        }
        // A per-project nodeAnswers entry is used after the token check and replaces the node
        // search.
        if (fixture_.contains("nodeAnswers") && fixture_["nodeAnswers"].contains(project)) {
            Answer(fixture_["nodeAnswers"][project], res, stopping_);
            return;
        }
        Value query = Value::parse(req.get_param_value("query"), nullptr, false);
        std::string model;
        // A query that is not a JSON object with an object filter leaves model empty.
        if (query.is_object() && query.contains("filter") && query["filter"].is_object()) {
            model = query["filter"].value("modelId", std::string());
        }
        Value out = Value::array();
        if (fixture_.contains("nodes") && fixture_["nodes"].contains(project)) {
            for (const auto& node : fixture_["nodes"][project]) {
                // Nodes match on model.id, so {"filter":{"modelId":"m1"}} returns the project's
                // nodes whose model id is "m1".
                if (node.contains("model") && node["model"].value("id", std::string()) == model) out.push_back(node);
            }
        }
        res.set_content(out.dump(), "application/json");
    });
}

FakePlatform::~FakePlatform() { Stop(); }

int FakePlatform::Start(int port) {
    // A head and a body written apart must not wait for the client's delayed ACK on a kept
    // connection, as they would with Nagle's algorithm on.
    server_->set_tcp_nodelay(true);
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    // A value of 0 or less means binding failed, and no thread is started.
    if (port_ <= 0) return port_;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port_;
}

void FakePlatform::Stop() {
    if (thread_.joinable()) {
        // Set before stopping the server so endless bodies, which check it, stop writing.
        stopping_ = true;
        server_->stop();
        thread_.join();
    }
}

std::vector<FakePlatform::Request> FakePlatform::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy taken under the lock, safe to read while the server keeps recording.
    return requests_;
}

}  // namespace testsupport
