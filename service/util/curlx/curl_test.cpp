#include "service/util/curlx/curl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakes/raw_http.h"
#include "testing/support/process.h"
#include "testing/support/proxy_env.h"

namespace service::curlx {
namespace {

using testsupport::RawAnswer;
using testsupport::RawHttpServer;

// The head of a request as it went on the wire, without its Host line.
std::string Head(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

TEST(Curlx, MethodAndBodyGoOutAsAsked) {
    struct Case {
        const char* method;
        const std::string* body;
        std::string request_line;
        std::string length;  // the Content-Length line, empty when none may be sent
        std::string sent;
    };
    const std::string text = "a=1";
    const Case cases[] = {
        {"GET", nullptr, "GET /p HTTP/1.1", "", ""},
        // A POST without a body sends an empty one, never what standard input holds.
        {"POST", nullptr, "POST /p HTTP/1.1", "Content-Length: 0", ""},
        {"POST", &text, "POST /p HTTP/1.1", "Content-Length: 3", "a=1"},
        {"DELETE", &text, "DELETE /p HTTP/1.1", "Content-Length: 3", "a=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.body ? " with a body" : ""));
        RawHttpServer server;
        CurlPtr h(curl_easy_init());
        Request r;
        r.method = c.method;
        r.url = "http://" + server.HostPort() + "/p";
        r.body = c.body;
        Answer a = Perform(h.get(), r);
        ASSERT_FALSE(a.Failed()) << a.error;
        EXPECT_EQ(a.status, 200);
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string head = Head(requests[0]);
        EXPECT_TRUE(head.starts_with(c.request_line + "\r\n")) << head;
        EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
        if (c.length.empty()) {
            EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
        } else {
            EXPECT_NE(head.find("\r\n" + c.length + "\r\n"), std::string::npos) << head;
        }
        EXPECT_EQ(requests[0].substr(head.size()), c.sent);
    }
}

TEST(Curlx, AnswerKeepsOnlyTheFinalHeadersAndAReusedHandleForgetsTheLastRequest) {
    RawHttpServer server;
    server.Script({{"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                    "HTTP/1.1 201 Created\r\nX-Final:  two words \r\nContent-Length: 2\r\n\r\nok"},
                   RawAnswer::Status(204)});
    CurlPtr h(curl_easy_init());
    SlistPtr lines;
    Append(lines, "X-Asked: 1");
    Request first;
    first.url = "http://" + server.HostPort() + "/first";
    first.headers = lines.get();
    first.basic.emplace("user", "secret");
    first.user_agent = "probe";
    Answer a = Perform(h.get(), first);
    ASSERT_FALSE(a.Failed()) << a.error;
    EXPECT_EQ(a.status, 201);
    const std::vector<std::pair<std::string, std::string>> want = {{"X-Final", "two words"}, {"Content-Length", "2"}};
    EXPECT_EQ(a.headers, want);
    EXPECT_EQ(a.body, "ok");

    Request second;
    second.url = "http://" + server.HostPort() + "/second";
    Answer b = Perform(h.get(), second);
    ASSERT_FALSE(b.Failed()) << b.error;
    EXPECT_EQ(b.status, 204);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("Authorization: Basic "), std::string::npos);
    for (const char* gone : {"X-Asked", "Authorization", "User-Agent"}) {
        EXPECT_EQ(requests[1].find(gone), std::string::npos) << gone << " in " << requests[1];
    }
}

TEST(Curlx, SinkTakesTheBodyAndCanStopIt) {
    RawHttpServer server;
    const std::string body(100000, 'x');
    server.Script({RawAnswer::Status(200, "", body), RawAnswer::Status(200, "", body)});
    CurlPtr h(curl_easy_init());
    Request r;
    r.url = "http://" + server.HostPort() + "/";
    std::string taken;
    r.sink = [&taken](const char* p, size_t n) {
        taken.append(p, n);
        return true;
    };
    Answer a = Perform(h.get(), r);
    ASSERT_FALSE(a.Failed()) << a.error;
    EXPECT_EQ(taken, body);
    EXPECT_TRUE(a.body.empty());

    r.sink = [](const char*, size_t) { return false; };
    Answer refused = Perform(h.get(), r);
    EXPECT_EQ(refused.code, CURLE_WRITE_ERROR);
    EXPECT_FALSE(refused.error.empty());
}

// No scheme but http and https is ever requested: a local file is not read and nothing is
// sent to the port a gopher or dict URL names.
TEST(Curlx, OtherSchemesAreRefusedBeforeAnythingIsSent) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("secret.txt"), "marker-of-the-local-file");
    testsupport::ListeningPort target;
    CurlPtr h(curl_easy_init());
    for (const std::string& url :
         {"file://" + dir.File("secret.txt"), "gopher://" + target.Addr() + "/_SET%20x%201%0D%0A",
          "dict://" + target.Addr() + "/x", "ftp://" + target.Addr() + "/x"}) {
        SCOPED_TRACE(url);
        Request r;
        r.url = url;
        r.timeout = std::chrono::seconds(5);
        Answer a = Perform(h.get(), r);
        EXPECT_EQ(a.code, CURLE_UNSUPPORTED_PROTOCOL) << a.error;
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(a.error.find("marker"), std::string::npos) << a.error;
    }
    EXPECT_EQ(target.Received(), std::nullopt);
}

// The body is read up to the bound and no further: an answer that announces more is refused
// before its body, one that never ends is cut off at the bound; a body of exactly the bound is
// an answer.
TEST(Curlx, BodyIsReadUpToTheBound) {
    constexpr size_t kBound = size_t{1} << 20;
    struct Case {
        const char* name;
        RawAnswer answer;
        bool sink;
        bool refused;
    };
    const Case cases[] = {
        {"announced", {"HTTP/1.1 200 X\r\nContent-Length: 1048577\r\n\r\n", {}}, false, true},
        {"endless", RawAnswer::Endless(), false, true},
        {"endless into a sink", RawAnswer::Endless(), true, true},
        {"exactly the bound", RawAnswer::Status(200, "", std::string(kBound, 'x')), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server;
        server.Script({c.answer});
        CurlPtr h(curl_easy_init());
        Request r;
        r.url = "http://" + server.HostPort() + "/";
        r.timeout = std::chrono::seconds(20);
        r.max_body = kBound;
        size_t sunk = 0;
        if (c.sink) {
            r.sink = [&sunk](const char*, size_t n) {
                sunk += n;
                return true;
            };
        }
        Answer a = Perform(h.get(), r);
        EXPECT_EQ(a.status, 200);
        if (c.refused) {
            EXPECT_EQ(a.code, CURLE_FILESIZE_EXCEEDED) << a.error;
            EXPECT_EQ(a.error, "the answer's body is larger than 1048576 bytes (1 MiB), the most that is read");
            EXPECT_TRUE(a.body.empty()) << a.body.size() << " bytes kept";
            EXPECT_LE(sunk, kBound);
        } else {
            EXPECT_FALSE(a.Failed()) << a.error;
            EXPECT_EQ(a.body.size(), kBound);
        }
    }
}

// Handles taken from a pool one after the other: the same handle serves both requests, over
// the connection of the first when its answer ended cleanly. An answer that was cut off, timed
// out, too large or refused leaves a handle whose next request goes over a new connection and
// gets its own answer, as does one whose server hung up after answering.
TEST(Curlx, PooledHandleReusesItsConnectionAndOutlivesABrokenAnswer) {
    using std::chrono::milliseconds;
    constexpr size_t kBound = 1024;
    struct Case {
        const char* name;
        RawAnswer first;
        CURLcode code;
        int connections;      // accepted for both requests
        bool refuse = false;  // the first request's sink refuses its body
    };
    const Case cases[] = {
        {"a whole answer", RawAnswer::Status(200, "", "first"), CURLE_OK, 1},
        {"hung up after a whole answer", {RawAnswer::Status(200, "", "first").bytes, {}, false, true}, CURLE_OK, 2},
        {"cut off", {"HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nshort", {}, false, true}, CURLE_PARTIAL_FILE, 2},
        {"timed out", {RawAnswer::Status(200, "", "late").bytes, milliseconds(3000)}, CURLE_OPERATION_TIMEDOUT, 2},
        {"announced too large", RawAnswer::Status(200, "", std::string(kBound + 1, 'x')), CURLE_FILESIZE_EXCEEDED, 2},
        {"too large as it arrives", RawAnswer::Endless(), CURLE_FILESIZE_EXCEEDED, 2},
        {"refused by the sink", RawAnswer::Status(200, "", std::string(kBound, 'x')), CURLE_WRITE_ERROR, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server;
        server.Script({c.first, RawAnswer::Status(200, "", "second")});
        HandlePool handles;
        Request r;
        r.url = "http://" + server.HostPort() + "/";
        r.max_body = kBound;
        r.timeout = c.code == CURLE_OPERATION_TIMEDOUT ? milliseconds(200) : milliseconds(20000);
        if (c.refuse) r.sink = [](const char*, size_t) { return false; };
        {
            HandlePool::Lease h = handles.Take();
            ASSERT_TRUE(h);
            Answer a = Perform(h->curl.get(), r);
            EXPECT_EQ(a.code, c.code) << a.error;
        }
        r.timeout = milliseconds(20000);
        r.sink = nullptr;
        HandlePool::Lease h = handles.Take();
        ASSERT_TRUE(h);
        Answer b = Perform(h->curl.get(), r);
        ASSERT_FALSE(b.Failed()) << b.error;
        EXPECT_EQ(b.body, "second");
        EXPECT_EQ(server.Connections(), c.connections);
        EXPECT_EQ(handles.GetStats().open, 1u);
    }
}

// A deadline bounds each request by the time left, rounded up, and refuses one once it has
// passed; a time-out of zero, or one past what the clock can count to, is no deadline at all.
TEST(Curlx, DeadlineBoundsEachRequestByTheTimeLeft) {
    using std::chrono::milliseconds;
    for (auto none :
         {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(-1), std::chrono::nanoseconds::max()}) {
        Request r;
        EXPECT_TRUE(Deadline(none).Bound(r)) << none.count();
        EXPECT_EQ(r.timeout, milliseconds::zero()) << none.count();
    }
    Request r;
    ASSERT_TRUE(Deadline(std::chrono::hours(1)).Bound(r));
    EXPECT_GT(r.timeout, std::chrono::minutes(59));
    EXPECT_LE(r.timeout, std::chrono::hours(1));
    Request brief;
    // Below a millisecond left is one millisecond (unless a loaded machine let it pass first).
    if (Deadline(std::chrono::microseconds(500)).Bound(brief)) {
        EXPECT_EQ(brief.timeout, milliseconds(1));
    }
    const Deadline passed(std::chrono::nanoseconds(1));
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_FALSE(passed.Bound(r));
}

// Requests go through the proxy that the environment names, except those to the hosts of the
// user's no-proxy list and those to a loopback host, which never send a byte to the proxy,
// whatever the user's list says.
TEST(Curlx, LoopbackHostsAndTheUsersNoProxyHostsGoDirect) {
    struct Case {
        std::string url;                      // "{}" stands for the server's port
        std::optional<std::string> no_proxy;  // the user's NO_PROXY
        bool via_proxy;
        bool reachable = true;  // false: nothing listens there, so the request fails
    };
    testsupport::ClosedPort closed;
    const std::string refused = std::to_string(closed.Port());
    const std::vector<Case> cases = {
        {"http://127.0.0.1:{}/x", std::nullopt, false},
        {"http://localhost:{}/x", std::nullopt, false},
        {"http://LocalHost:{}/x", std::nullopt, false},
        {"http://127.0.0.1:{}/x", "svc.test", false},
        {"http://127.0.0.1:{}/x", "svc.test,", false},
        {"http://127.0.0.1:{}/x", "", false},
        {"http://127.3.4.5:" + refused + "/x", std::nullopt, false, false},
        {"http://[::1]:" + refused + "/x", "svc.test", false, false},
        // Other hosts (svc.test reaches the server by CONNECT_TO when it goes direct).
        {"http://svc.test:9000/x", std::nullopt, true},
        {"http://svc.test:9000/x", "", true},
        {"http://svc.test:9000/x", "other.test", true},
        {"http://svc.test:9000/x", "other.test,svc.test", false},
        {"http://svc.test:9000/x", "*", false},
    };
    for (const auto& c : cases) {
        RawHttpServer proxy;
        RawHttpServer server;
        std::string url = c.url;
        if (auto at = url.find("{}"); at != std::string::npos) url.replace(at, 2, std::to_string(server.Port()));
        SCOPED_TRACE(url + " with NO_PROXY " + c.no_proxy.value_or("unset"));
        testsupport::ProxyEnv env("http://" + proxy.HostPort(), c.no_proxy);
        SlistPtr connect_to;
        Append(connect_to, "svc.test:9000:127.0.0.1:" + std::to_string(server.Port()));
        CurlPtr h(curl_easy_init());
        Request r;
        r.url = url;
        r.connect_to = connect_to.get();
        r.timeout = std::chrono::seconds(20);
        Answer a = Perform(h.get(), r);
        EXPECT_EQ(a.Failed(), !c.reachable) << a.error;
        EXPECT_EQ(proxy.Connections(), c.via_proxy ? 1 : 0);
        EXPECT_EQ(server.Requests().size(), c.via_proxy || !c.reachable ? 0u : 1u);
    }
}

}  // namespace
}  // namespace service::curlx
