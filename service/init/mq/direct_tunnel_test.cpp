#include "service/init/mq/direct_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/support/loopback.h"
#include "testing/support/process.h"

namespace service::mq {
namespace {

// Connects to the tunnel, sends `request` and reads until the peer closes or `want` bytes came.
std::string Exchange(int port, const std::string& request, size_t want) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        testsupport::SendAll(fd, request.data(), request.size())) {
        char buf[1024];
        for (ssize_t n; got.size() < want && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
    }
    ::close(fd);
    return got;
}

int TunnelPort(const DirectTunnel& tunnel) { return std::stoi(tunnel.ProxyAddress().substr(17)); }

// The tunnel answers a CONNECT itself and joins the connection to its own broker address,
// whatever the request names; it refuses anything else, and says so when the broker is away.
TEST(DirectTunnel, JoinsToTheBrokerOrAnswersWhyNot) {
    testsupport::LoopbackServer echo([](int fd) {
        char buf[1024];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) testsupport::SendAll(fd, buf, n);
    });
    testsupport::ClosedPort closed;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    struct Case {
        int broker_port;
        std::string request, want;
    };
    const Case cases[] = {
        {echo.Port(), "CONNECT elsewhere.example:1 HTTP/1.1\r\nHost: x\r\n\r\nMQTT", established + "MQTT"},
        {echo.Port(), "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n\r\n"},
        {closed.Port(), "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto [tunnel, err] = DirectTunnel::Open("127.0.0.1", c.broker_port, std::chrono::seconds(5));
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(tunnel->ProxyAddress().rfind("http://127.0.0.1:", 0), 0u);
        EXPECT_EQ(Exchange(TunnelPort(*tunnel), c.request, c.want.size()), c.want);
        tunnel->Close();
    }
    EXPECT_EQ(DirectTunnel::Open("127.0.0.1", 70000, std::chrono::seconds(1)).err.Text(), "invalid port 70000");
}

}  // namespace
}  // namespace service::mq
