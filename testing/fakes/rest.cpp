/*
 * Runs an httplib server on a background thread, bound to a free loopback port. Every GET, POST,
 * PUT, PATCH and DELETE on any path goes to Impl::Handle, which records the request and replies
 * with the current CannedAnswer. One mutex guards both the answer and the record list, so tests
 * can call Answer, Requests, Last and Clear while requests are being served.
 */
#include "testing/fakes/rest.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

namespace {
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    auto it = headers.find(Lower(name));
    // The sentinel lets a test tell an absent header apart from one sent with an empty value.
    return it == headers.end() ? "<absent>" : it->second;
}

size_t RecordedRequest::HeaderCount(const std::string& name) const { return headers.count(Lower(name)); }

struct RestServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    CannedAnswer answer;
    std::vector<RecordedRequest> requests;

    void Handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        auto q = req.target.find('?');
        r.path = req.target.substr(0, q);
        // Without a '?', substr(0, npos) keeps the whole target as the path and the query stays
        // empty.
        r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        // Lowercasing here is what lets Header and HeaderCount match any letter case; the multimap
        // keeps repeated headers.
        for (const auto& [k, v] : req.headers) r.headers.emplace(Lower(k), v);
        r.body = req.body;
        CannedAnswer a;
        {
            std::lock_guard lock(mu);
            requests.push_back(std::move(r));
            // The answer is copied under the lock, so an Answer call made during the delay does
            // not change a reply already in progress.
            a = answer;
        }
        // The sleep runs outside the lock, so other requests and test calls are not held up by a
        // delayed answer.
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        res.status = a.status;
        // When both body and content type are empty, no content is set and the reply carries the
        // status alone.
        if (!a.body.empty() || !a.content_type.empty()) res.set_content(a.body, a.content_type.c_str());
    }
};

RestServer::RestServer() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
    auto& s = impl_->server;
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Patch(".*", handler);
    s.Delete(".*", handler);
    // A head and a body written apart must not wait for the client's delayed ACK on a kept
    // connection, as they would with Nagle's algorithm on.
    s.set_tcp_nodelay(true);
    // Binding before listening makes the port known before the constructor returns; the loop below
    // waits until the server accepts connections.
    port_ = s.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RestServer::~RestServer() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string RestServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void RestServer::Answer(CannedAnswer a) {
    std::lock_guard lock(impl_->mu);
    impl_->answer = std::move(a);
}

std::vector<RecordedRequest> RestServer::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

RecordedRequest RestServer::Last() const {
    auto all = Requests();
    return all.empty() ? RecordedRequest{} : all.back();
}

void RestServer::Clear() {
    std::lock_guard lock(impl_->mu);
    impl_->requests.clear();
}

}  // namespace testsupport
