// The InfluxDB 1.x client over HTTP against a raw loopback server (redirects, error answers,
// the proxy rule) and over UDP against a loopback socket.
#include "service/init/influxdb/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/fakes/raw_http.h"
#include "testing/support/proxy_env.h"

namespace service::influxdb {
namespace {

using testsupport::RawAnswer;
using testsupport::RawHttpServer;

std::string Line(const std::string& request) { return request.substr(0, request.find("\r\n")); }
std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

config::Influx Http(const std::string& addr) {
    config::Influx cfg;
    cfg.Addr = addr;
    cfg.Username = "reader";
    cfg.Password = "pw";
    cfg.Timeout = 20;
    return cfg;
}

BatchPoints Batch(const std::vector<std::string>& values) {
    BatchPoints bp{"ms", "db", "autogen", "", {}};
    for (const auto& v : values) {
        auto [p, err] = Point::New("m", {}, {{"v", tsdb::FieldValue(v)}}, timex::Time());
        EXPECT_FALSE(err) << err.Text();
        bp.Points.push_back(std::move(p));
    }
    return bp;
}

// A redirect is followed by the rules of every HTTP client of the service: the ping and a
// write go on to where it points, the login only to the server first asked, the write's body
// with a 307; a redirect to another scheme ends the call naming status and scheme.
TEST(InfluxHttp, RedirectsAreFollowed) {
    RawHttpServer first;
    RawHttpServer other;
    const std::string to_other = "Location: http://" + other.HostPort() + "/elsewhere\r\n";
    first.Script({RawAnswer::Status(307, to_other), RawAnswer::Status(307, "Location: /write-here?db=db\r\n"),
                  RawAnswer::Status(204), RawAnswer::Status(302, "Location: file:///etc/passwd\r\n")});
    other.Script({RawAnswer::Status(204)});
    auto opened = NewInfluxDB(Http("http://" + first.HostPort()));
    ASSERT_FALSE(opened.err) << opened.err.Text();
    ASSERT_EQ(other.Requests().size(), 1u);
    EXPECT_EQ(Line(other.Requests()[0]), "GET /elsewhere HTTP/1.1");
    EXPECT_EQ(other.Requests()[0].find("Authorization"), std::string::npos) << other.Requests()[0];

    Error err = opened.value->Write(Batch({"a"}));
    ASSERT_FALSE(err) << err.Text();
    auto sent = first.Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Line(sent[2]), "POST /write-here?db=db HTTP/1.1");
    EXPECT_EQ(BodyOf(sent[2]), BodyOf(sent[1]));
    EXPECT_EQ(BodyOf(sent[2]), "m v=\"a\"\n");
    EXPECT_NE(sent[2].find("Authorization: Basic "), std::string::npos) << sent[2];

    err = opened.value->Write(Batch({"b"}));
    EXPECT_NE(err.Text().find("refused redirect: 302 to scheme file"), std::string::npos) << err.Text();
    EXPECT_EQ(first.Requests().size(), 4u);
    opened.cleanup();
}

// An answer of a failing status gives an error that names the status, and the body when there
// is one.
TEST(InfluxHttp, ErrorAnswersNameTheirStatusAndBody) {
    RawHttpServer server;
    server.Script({RawAnswer::Status(204), RawAnswer::Status(500), RawAnswer::Status(503, "", " busy \n"),
                   RawAnswer::Status(502), RawAnswer::Status(400, "Content-Type: application/json\r\n", "{}")});
    auto opened = NewInfluxDB(Http("http://" + server.HostPort()));
    ASSERT_FALSE(opened.err) << opened.err.Text();
    Client& cli = *opened.value;
    EXPECT_EQ(cli.Write(Batch({"a"})).Text(), "received status code 500 from server");
    EXPECT_EQ(cli.Write(Batch({"a"})).Text(), "received status code 503 from server: busy");
    EXPECT_EQ(cli.Query("SELECT 1", "db").err.Text(), "received status code 502 from server");
    EXPECT_EQ(cli.Query("SELECT 1", "db").err.Text(), "received status code 400 from server: {}");
    opened.cleanup();

    server.Script({RawAnswer::Status(307)});  // a redirect without a Location is an answer like any other
    auto ping = NewInfluxDB(Http("http://" + server.HostPort()));
    EXPECT_EQ(ping.err.Text(), "Influx客户端Ping错误: received status code 307 from server");
    if (ping.cleanup) ping.cleanup();
}

// Through the proxy of the environment, but to a loopback server directly.
TEST(InfluxHttp, ProxyOfTheEnvironmentServesAllButLoopbackHosts) {
    RawHttpServer proxy;
    RawHttpServer server;
    proxy.Script({RawAnswer::Status(204)});
    server.Script({RawAnswer::Status(204)});
    testsupport::ProxyEnv env("http://" + proxy.HostPort());
    auto local = NewInfluxDB(Http("http://" + server.HostPort()));
    ASSERT_FALSE(local.err) << local.err.Text();
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(proxy.Connections(), 0);
    local.cleanup();

    auto remote = NewInfluxDB(Http("http://influx.test:8086"));
    ASSERT_FALSE(remote.err) << remote.err.Text();
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(Line(proxy.Requests()[0]), "GET http://influx.test:8086/ping?wait_for_leader=10s HTTP/1.1");
    remote.cleanup();
}

// A datagram socket on 127.0.0.1 that keeps what arrives.
class UdpSink {
  public:
    UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("udp sink");
        }
        port_ = ntohs(a.sin_port);
        timeval wait{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~UdpSink() { ::close(fd_); }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // The next datagram; empty when none came within 5 s.
    std::string Next() {
        std::string buf(70000, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

  private:
    int fd_;
    int port_ = 0;
};

// A line longer than any datagram can hold is reported by its place in the batch; the lines
// before and after it are sent.
TEST(InfluxUdp, LineLongerThanADatagramIsReportedAndTheRestIsSent) {
    UdpSink sink;
    config::Influx cfg;
    cfg.Protocol = "udp";
    cfg.Addr = sink.Addr();
    auto opened = NewInfluxDB(cfg);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    const std::string huge(70000, 'x');
    Error err = opened.value->Write(Batch({"first", huge, "last"}));
    EXPECT_EQ(err.Text(), "write udp: line 2 of 3 (70007 bytes): Message too long");
    EXPECT_EQ(sink.Next(), "m v=\"first\"\n");
    EXPECT_EQ(sink.Next(), "m v=\"last\"\n");

    err = opened.value->Write(Batch({huge, huge, "after"}));
    EXPECT_EQ(err.Text(), "write udp: line 1 of 3 (70007 bytes): Message too long; 2 of 3 lines not sent");
    EXPECT_EQ(sink.Next(), "m v=\"after\"\n");
    opened.cleanup();
}

}  // namespace
}  // namespace service::influxdb
