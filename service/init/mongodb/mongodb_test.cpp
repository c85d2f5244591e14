#include "service/init/mongodb/mongodb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "service/logger/logger.h"
#include "service/util/mask/mask.h"
#include "testing/fakes/mongodb.h"
#include "testing/support/process.h"

namespace service::mongodb {
namespace {

using namespace std::chrono_literals;

// Keeps the error lines written while it lives.
class LogCapture : public logger::Writer {
  public:
    Error Write(std::string_view line) override {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
        return {};
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class MongoDBTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(server.Error(), ""); }
    config::Mongo Section(const std::string& uri_options = "") {
        config::Mongo cfg;
        cfg.Addr = server.Uri() + "/" + uri_options;
        return cfg;
    }
    testsupport::FakeMongo server;
};

// Nothing of the driver's outlives the process, however it ends.
TEST(MongoDBDriver, LeavesNoCountersFileBehind) {
    const std::string counters = "/dev/shm/mongoc-" + std::to_string(::getpid());
    EXPECT_NE(::access(counters.c_str(), F_OK), 0) << counters;
}

TEST_F(MongoDBTest, StartsPingsAndCleansUp) {
    auto [client, cleanup, err] = NewMongoDB(Section());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(client);
    ASSERT_TRUE(cleanup);
    EXPECT_GE(server.Pings(), 1);
    EXPECT_FALSE(client->Ping());

    auto capture = std::make_shared<LogCapture>();
    logger::SetOutput(capture);
    cleanup();
    EXPECT_TRUE(capture->lines.empty());
    EXPECT_FALSE(client->Acquire());
    EXPECT_EQ(client->Ping().Text(), "client is disconnected");

    // Closing a closed client is the one failure a disconnect can have here.
    cleanup();
    logger::SetOutput(logger::Stderr());
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_NE(capture->lines[0].find("mongo close error: client is disconnected"), std::string::npos)
        << capture->lines[0];
}

TEST_F(MongoDBTest, RefusedUriOrOptionFailsWithoutCleanup) {
    const std::vector<std::string> addrs = {
        "not a uri",
        "mongodb://",
        "http://127.0.0.1:27017",
        server.Uri() + "/?readPreference=bogus",
        server.Uri() + "/?w=0&journal=true",
    };
    for (const auto& addr : addrs) {
        config::Mongo cfg;
        cfg.Addr = addr;
        auto [client, cleanup, err] = NewMongoDB(cfg);
        EXPECT_TRUE(StartsWith(err.Text(), "创建Mongo客户端错误: ")) << addr << ": " << err.Text();
        EXPECT_FALSE(client) << addr;
        EXPECT_FALSE(cleanup) << addr;
    }
}

// The driver's own lines (here its warning about an option it does not know) are lines of the
// process logger, shown only when its level allows; none reaches standard error on its own.
TEST_F(MongoDBTest, DriverLinesGoThroughTheProcessLogger) {
    for (int level : {logger::kWarning, logger::kError}) {
        SCOPED_TRACE(level);
        auto capture = std::make_shared<LogCapture>();
        logger::SetOutput(capture);
        logger::SetLevel(level);
        testing::internal::CaptureStderr();
        auto [client, cleanup, err] = NewMongoDB(Section("?qavtorNoSuchOption=1"));
        const std::string raw = testing::internal::GetCapturedStderr();
        if (cleanup) cleanup();
        logger::SetOutput(logger::Stderr());
        logger::SetLevel(logger::kInfo);

        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(raw, "");
        std::vector<std::string> driver_lines;
        for (const auto& line : capture->lines) {
            if (line.find("MongoDB driver [") != std::string::npos) driver_lines.push_back(line);
        }
        if (level == logger::kError) {
            EXPECT_TRUE(driver_lines.empty()) << driver_lines.front();
            continue;
        }
        ASSERT_EQ(driver_lines.size(), 1u);
        EXPECT_NE(driver_lines[0].find("level=warning"), std::string::npos) << driver_lines[0];
        // The driver names the option in lower case.
        EXPECT_NE(driver_lines[0].find("qavtornosuchoption"), std::string::npos) << driver_lines[0];
    }
}

TEST_F(MongoDBTest, PoolLimitComesFromTheSection) {
    struct Case {
        uint64_t pool_size;
        size_t leases;    // loans to take
        size_t expected;  // loans the pool grants
    };
    for (const Case& c : {Case{10, 11, 10}, Case{0, 60, 60}}) {
        config::Mongo cfg = Section("?maxPoolSize=50");
        cfg.PoolSize = c.pool_size;
        auto [client, cleanup, err] = NewMongoDB(cfg);
        ASSERT_FALSE(err) << err.Text();
        // The ping's loan has come back, so the whole limit is free.
        std::vector<Lease> leases;
        for (size_t i = 0; i < c.leases; ++i) {
            if (Lease lease = client->TryAcquire()) leases.push_back(std::move(lease));
        }
        EXPECT_EQ(leases.size(), c.expected) << "PoolSize " << c.pool_size;
        leases.clear();
        EXPECT_TRUE(client->TryAcquire());
        cleanup();
    }
}

// Whatever the driver makes of an address whose password holds characters that mean
// something there, no piece of the password reaches a log line or the returned error.
TEST(MongoDBSecrets, NoPieceOfThePasswordInAnyOutput) {
    testsupport::ClosedPort closed;
    const std::string host = closed.Addr();
    const std::string quick = "/?serverSelectionTimeoutMS=200";
    struct Case {
        std::string addr, password;
    };
    const std::vector<Case> cases = {
        {"mongodb://u:SECRET:MON@GO@" + host + quick, "SECRET:MON@GO"},
        {"mongodb://u:pw1SECRET@evil-part@" + host + quick, "pw1SECRET@evil-part"},
        {"mongodb://u:SE/CRET9x@" + host + quick, "SE/CRET9x"},
        {"mongodb://u:SEC?RETq#z@" + host + quick, "SEC?RETq#z"},
        {"mongodb://u:p%4GSECRETk@" + host + quick, "p%4GSECRETk"},
        {"mongodb://u@x:SECRETpw@" + host + quick, "SECRETpw"},
        {"mongodb://u:SECRETpw@[::1:1/", "SECRETpw"},
        {"mongodb://u:SECRET%3Ab%40c@" + host + quick, "SECRET:b@c"},
        {"mongodb://u:SECRETzz@" + host + quick + "&authMechanism=SECRETzz&qavtorNoSuchOption=SECRETzz", "SECRETzz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto capture = std::make_shared<LogCapture>();
        logger::SetOutput(capture);
        logger::SetLevel(logger::kTrace);
        config::Mongo cfg;
        cfg.Addr = c.addr;
        cfg.HeartbeatInterval = 1;
        auto [client, cleanup, err] = NewMongoDB(cfg);
        if (cleanup) cleanup();
        logger::SetOutput(logger::Stderr());
        logger::SetLevel(logger::kInfo);

        ASSERT_TRUE(err);
        std::vector<std::string> outputs = capture->lines;
        outputs.push_back(err.Text());
        outputs.push_back(err.Verbose());
        for (const auto& out : outputs) {
            for (size_t i = 0; i + mask::kMinFragment <= c.password.size(); ++i) {
                std::string piece = c.password.substr(i, mask::kMinFragment);
                EXPECT_EQ(out.find(piece), std::string::npos) << "\"" << piece << "\" in: " << out;
            }
        }
    }
}

TEST(MongoDBUnreachable, PingFailsAfterTheServerSelectionTimeout) {
    config::Mongo cfg;
    testsupport::ClosedPort closed;
    cfg.Addr = "mongodb://" + closed.Addr() + "/?serverSelectionTimeoutMS=300";
    cfg.HeartbeatInterval = 1;
    auto started = std::chrono::steady_clock::now();
    auto [client, cleanup, err] = NewMongoDB(cfg);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(StartsWith(err.Text(), "Mongo客户端Ping错误: ")) << err.Text();
    EXPECT_FALSE(client);
    ASSERT_TRUE(cleanup);
    EXPECT_LT(elapsed, 10s);
    cleanup();
}

}  // namespace
}  // namespace service::mongodb

namespace service::mongodb {
namespace {

// The standalone stand-in server that demos start as a process of its own.
TEST(FakeMongod, ServesAsAProcessOfItsOwn) {
    const std::string program = std::string(QAVTOR_BINARY_DIR) + "/testing/fakes/mongodb/fake_mongod";
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    int port = 0;
    testsupport::Process server;
    testsupport::StartOnFreePorts(
        "fake_mongod",
        [&] {
            port = testsupport::FreePort();
            testsupport::ProcessOptions options;
            options.argv = {program, "--host", "127.0.0.1", "--port", std::to_string(port)};
            server = testsupport::Process(options);
            return testsupport::WaitForOwnPort(server, port, std::chrono::seconds(5));
        },
        [] { return std::string(); });

    config::Mongo cfg;
    cfg.Addr = "mongodb://127.0.0.1:" + std::to_string(port);
    auto [client, cleanup, err] = NewMongoDB(cfg);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(client);
    cleanup();
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace service::mongodb
