// The start-up ping's error shows the server address without its password.
#include <gtest/gtest.h>

#include <string>

#include "service/init/influxdb/client.h"
#include "testing/support/process.h"

namespace service::influxdb {
namespace {

TEST(InfluxPing, ErrorMasksThePasswordOfTheAddress) {
    config::Influx cfg;
    testsupport::ClosedPort closed;
    cfg.Addr = "http://reader:pw-secret@" + closed.Addr();
    auto opened = NewInfluxDB(cfg);
    ASSERT_TRUE(opened.err);
    const std::string text = opened.err.Text();
    EXPECT_EQ(text.rfind("Influx客户端Ping错误: ", 0), 0u) << text;
    EXPECT_NE(text.find("http://reader:******@127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-secret"), std::string::npos) << text;
    if (opened.cleanup) opened.cleanup();
}

// An address that cannot be read is named in the error with its password masked as well.
TEST(InfluxPing, UnreadableAddressIsShownMasked) {
    config::Influx cfg;
    for (std::string addr : {"http://reader:pw-secret@127.0.0.1:notaport", "http://reader:pw-secret@[::1"}) {
        cfg.Addr = addr;
        auto opened = NewInfluxDB(cfg);
        ASSERT_TRUE(opened.err) << addr;
        const std::string text = opened.err.Text();
        EXPECT_EQ(text.rfind("创建Influx客户端错误: ", 0), 0u) << text;
        EXPECT_EQ(text.find("pw-secret"), std::string::npos) << text;
        if (opened.cleanup) opened.cleanup();
    }
}

}  // namespace
}  // namespace service::influxdb
