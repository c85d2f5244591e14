#include "service/api/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <sstream>

#include "service/api/client_options.h"
#include "testing/process.h"
#include "testing/rest_server.h"

namespace service::redisdb {
// Stands in for the connector's nil reply when this program is linked without it.
__attribute__((weak)) const Error& Nil() {
    static const Error nil = errors::Plain("redis: nil");
    return nil;
}
}  // namespace service::redisdb

namespace service::api {
namespace {

using testsupport::CannedAnswer;
using testsupport::RestServer;

// The token hash in memory: HGet on "authToken" and a count of reads.
class FakeRedis : public redisdb::Client {
  public:
    std::map<std::string, std::string> fields;
    Error fail;  // returned by HGet when set
    int reads = 0;

    Result<std::string> HGet(const Context&, const std::string& key, const std::string& field) override {
        ++reads;
        if (fail) return {{}, fail};
        auto it = fields.find(field);
        if (key != "authToken" || it == fields.end()) return {{}, redisdb::Nil()};
        return {it->second, {}};
    }

    void Token(const std::string& project, const std::string& type, const std::string& access, int64_t expires) {
        fields[project] =
            fmt::format(R"({{"tokenType":"{}","expiresAt":{},"accessToken":"{}"}})", type, expires, access);
    }

    Result<int64_t> Del(const Context&, const std::vector<std::string>&) override { return Unused<int64_t>(); }
    Result<int64_t> Exists(const Context&, const std::vector<std::string>&) override { return Unused<int64_t>(); }
    Result<std::string> Get(const Context&, const std::string&) override { return Unused<std::string>(); }
    Result<int64_t> HDel(const Context&, const std::string&, const std::vector<std::string>&) override {
        return Unused<int64_t>();
    }
    Result<std::map<std::string, std::string>> HGetAll(const Context&, const std::string&) override {
        return Unused<std::map<std::string, std::string>>();
    }
    Result<std::vector<std::optional<std::string>>> HMGet(const Context&, const std::string&,
                                                          const std::vector<std::string>&) override {
        return Unused<std::vector<std::optional<std::string>>>();
    }
    Result<bool> HMSet(const Context&, const std::string&,
                       const std::vector<std::pair<std::string, std::string>>&) override {
        return Unused<bool>();
    }
    Result<int64_t> HSet(const Context&, const std::string&,
                         const std::vector<std::pair<std::string, std::string>>&) override {
        return Unused<int64_t>();
    }
    Result<bool> HSetNX(const Context&, const std::string&, const std::string&, const std::string&) override {
        return Unused<bool>();
    }
    std::unique_ptr<redisdb::Pipeliner> Pipeline() override { std::abort(); }  // not used by the REST client
    Result<std::string> Set(const Context&, const std::string&, const std::string&, std::chrono::nanoseconds) override {
        return Unused<std::string>();
    }
    Result<bool> SetNX(const Context&, const std::string&, const std::string&, std::chrono::nanoseconds) override {
        return Unused<bool>();
    }
    std::unique_ptr<redisdb::Pipeliner> TxPipeline() override { std::abort(); }

  private:
    template <class T>
    static Result<T> Unused() {
        return {{}, errors::Plain("not used by the REST client")};
    }
};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

class ApiTest : public ::testing::Test {
  protected:
    ApiTest() {
        redis->Token("default", "Bearer", "tok-default", Now() + 3600);
        redis->Token("p1", "Bearer", "tok-p1", Now() + 3600);
        redis->Token("baseToken", "Basic", "tok-base", Now() + 3600);
    }

    std::shared_ptr<Client> Make(int64_t timeout = 0) {
        return NewClient(redis, Config{"", server.HostPort(), timeout});
    }

    std::shared_ptr<FakeRedis> redis = std::make_shared<FakeRedis>();
    RestServer server;
};

const Query kQuery{std::map<std::string, int>{{"a", 1}}};
const Body kData{std::map<std::string, std::string>{{"k", "v"}}};

struct OpCase {
    const char* name;
    std::function<Error(Client&, Headers&, json::Value*)> call;
    const char* method;
    const char* target;
    const char* body;
};

#define OP(expr) #expr, [](Client & c, Headers & h, json::Value * out) { return c.expr; }

// Every operation that forms its URL and hands it to a verb: method, encoded path and query
// text, body, the headers after the header steps, and the decoded answer.
TEST_F(ApiTest, EveryOperationSendsItsMethodPathQueryAndBody) {
    const std::vector<OpCase> cases = {
        {OP(BatchCommand(h, kData, out)), "POST", "/driver/driver/batchRun", R"({"k":"v"})"},
        {OP(ChangeCommand(h, "i1", kData, out)), "POST", "/driver/driver/i1/command", R"({"k":"v"})"},
        {OP(DelEventById(h, "i1", out)), "DELETE", "/event/event/i1", R"()"},
        {OP(DelExtAll(h, "t1", out)), "DELETE", "/ext/ext/t1", R"()"},
        {OP(DelExtById(h, "t1", "i1", out)), "DELETE", "/ext/ext/t1/i1", R"()"},
        {OP(DelFlowById(h, "i1", out)), "DELETE", "/flow/flow/i1", R"()"},
        {OP(DelFlowTaskById(h, "i1", out)), "DELETE", "/flow/flowTask/i1", R"()"},
        {OP(DelGatewayById(h, "i1", out)), "DELETE", "/gateway/gateway/i1", R"()"},
        {OP(DelHandlerById(h, "i1", out)), "DELETE", "/event/eventHandler/i1", R"()"},
        {OP(DelLogById(h, "i1", out)), "DELETE", "/core/log/i1", R"()"},
        {OP(DelManyExt(h, "t1", kQuery, out)), "DELETE", "/ext/ext/many/t1?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(DelMessageById(h, "i1", out)), "DELETE", "/core/message/i1", R"()"},
        {OP(DelModelById(h, "i1", out)), "DELETE", "/core/model/i1", R"()"},
        {OP(DelNodeById(h, "i1", out)), "DELETE", "/core/node/i1", R"()"},
        {OP(DelSettingById(h, "i1", out)), "DELETE", "/core/setting/i1", R"()"},
        {OP(DelSystemVariableById(h, "i1", out)), "DELETE", "/core/systemVariable/i1", R"()"},
        {OP(DelTableById(h, "i1", out)), "DELETE", "/ext/table/i1", R"()"},
        {OP(DelUserById(h, "i1", out)), "DELETE", "/core/user/i1", R"()"},
        {OP(DelWarnById(h, "i1", true, out)), "DELETE", "/warning/warning/i1?archive=true", R"()"},
        {OP(FindDepartmentById(h, "i1", out)), "GET", "/core/department/i1", R"()"},
        {OP(FindEventById(h, "i1", out)), "GET", "/event/event/i1", R"()"},
        {OP(FindEventQuery(h, kQuery, out)), "GET", "/event/event?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindExtById(h, "t1", "i1", out)), "GET", "/ext/ext/t1/i1", R"()"},
        {OP(FindExtQuery(h, "t1", kQuery, out)), "GET", "/ext/ext/t1?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindFlowById(h, "i1", out)), "GET", "/flow/flow/i1", R"()"},
        {OP(FindFlowQuery(h, kQuery, out)), "GET", "/flow/flow?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindFlowTaskQuery(h, kQuery, out)), "GET", "/flow/flowTask?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindGatewayById(h, "i1", out)), "GET", "/gateway/gateway/i1", R"()"},
        {OP(FindGatewayByType(h, "i1", out)), "GET", "/gateway/gateway/type/i1", R"()"},
        {OP(FindGatewayQuery(h, kQuery, out)), "GET", "/gateway/gateway?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindHandlerById(h, "i1", out)), "GET", "/event/eventHandler/i1", R"()"},
        {OP(FindHandlerQuery(h, kQuery, out)), "GET", "/event/eventHandler?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindLogById(h, "i1", out)), "GET", "/core/log/i1", R"()"},
        {OP(FindLogQuery(h, kQuery, out)), "GET", "/core/log?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindMessageById(h, "i1", out)), "GET", "/core/message/i1", R"()"},
        {OP(FindMessageQuery(h, kQuery, out)), "GET", "/core/message?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindModelById(h, "i1", out)), "GET", "/core/model/i1", R"()"},
        {OP(FindModelQuery(h, kQuery, out)), "GET", "/core/model?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindNodeById(h, "i1", out)), "GET", "/core/node/_id/i1", R"()"},
        {OP(FindNodeQuery(h, kQuery, out)), "GET", "/core/node?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindSettingById(h, "i1", out)), "GET", "/core/setting/i1", R"()"},
        {OP(FindSettingQuery(h, kQuery, out)), "GET", "/core/setting?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindSystemVariableById(h, "i1", out)), "GET", "/core/systemVariable/i1", R"()"},
        {OP(FindSystemVariableQuery(h, kQuery, out)), "GET", "/core/systemVariable?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindTableById(h, "i1", out)), "GET", "/ext/table/i1", R"()"},
        {OP(FindTableQuery(h, kQuery, out)), "GET", "/ext/table?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindTagsById(h, "i1", out)), "GET", "/core/node/tag/i1", R"()"},
        {OP(FindUserById(h, "i1", out)), "GET", "/core/user/i1", R"()"},
        {OP(FindUserQuery(h, kQuery, out)), "GET", "/core/user?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(FindWarnById(h, "i1", true, out)), "GET", "/warning/warning/i1?archive=true", R"()"},
        {OP(FindWarnQuery(h, false, kQuery, out)), "GET", "/warning/warning?archive=false&query=%7B%22a%22%3A1%7D",
         R"()"},
        {OP(GetLatest(h, kQuery, out)), "GET", "/core/data/latest?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(GetQuery(h, kQuery, out)), "GET", "/core/data/query?query=%7B%22a%22%3A1%7D", R"()"},
        {OP(PostLatest(h, kData, out)), "POST", "/core/data/latest", R"({"k":"v"})"},
        {OP(PostQuery(h, kData, out)), "POST", "/core/data/query", R"({"k":"v"})"},
        {OP(ReplaceEventById(h, "i1", kData, out)), "PUT", "/event/event/i1", R"({"k":"v"})"},
        {OP(ReplaceExtById(h, "t1", "i1", kData, out)), "PUT", "/ext/ext/t1/i1", R"({"k":"v"})"},
        {OP(ReplaceFlowById(h, "i1", kData, out)), "PUT", "/flow/flow/i1", R"({"k":"v"})"},
        {OP(ReplaceFlowTaskById(h, "i1", kData, out)), "PUT", "/flow/flowTask/i1", R"({"k":"v"})"},
        {OP(ReplaceGatewayById(h, "i1", kData, out)), "PUT", "/gateway/gateway/i1", R"({"k":"v"})"},
        {OP(ReplaceHandlerById(h, "i1", kData, out)), "PUT", "/event/eventHandler/i1", R"({"k":"v"})"},
        {OP(ReplaceLogById(h, "i1", kData, out)), "PUT", "/core/log/i1", R"({"k":"v"})"},
        {OP(ReplaceMessageById(h, "i1", kData, out)), "PUT", "/core/message/i1", R"({"k":"v"})"},
        {OP(ReplaceModelById(h, "i1", kData, out)), "PUT", "/core/model/i1", R"({"k":"v"})"},
        {OP(ReplaceNodeById(h, "i1", kData, out)), "PUT", "/core/node/i1", R"({"k":"v"})"},
        {OP(ReplaceSettingById(h, kData, out)), "PUT", "/core/setting", R"({"k":"v"})"},
        {OP(ReplaceSystemVariableById(h, "i1", kData, out)), "PUT", "/core/systemVariable/i1", R"({"k":"v"})"},
        {OP(ReplaceTableById(h, "i1", kData, out)), "PUT", "/ext/table/i1", R"({"k":"v"})"},
        {OP(ReplaceUserById(h, "i1", kData, out)), "PUT", "/core/user/i1", R"({"k":"v"})"},
        {OP(ReplaceWarnById(h, "i1", false, kData, out)), "PUT", "/warning/warning/i1?archive=false", R"({"k":"v"})"},
        {OP(SaveEvent(h, kData, out)), "POST", "/event/event", R"({"k":"v"})"},
        {OP(SaveExt(h, "i1", kData, out)), "POST", "/ext/ext/i1", R"({"k":"v"})"},
        {OP(SaveFlow(h, kData, out)), "POST", "/flow/flow", R"({"k":"v"})"},
        {OP(SaveFlowTask(h, kData, out)), "POST", "/flow/flowTask", R"({"k":"v"})"},
        {OP(SaveGateway(h, kData, out)), "POST", "/gateway/gateway", R"({"k":"v"})"},
        {OP(SaveHandler(h, kData, out)), "POST", "/event/eventHandler", R"({"k":"v"})"},
        {OP(SaveLog(h, kData, out)), "POST", "/core/log", R"({"k":"v"})"},
        {OP(SaveManyExt(h, "i1", kData, out)), "POST", "/ext/ext/i1/many", R"({"k":"v"})"},
        {OP(SaveMessage(h, kData, out)), "POST", "/core/message", R"({"k":"v"})"},
        {OP(SaveModel(h, kData, out)), "POST", "/core/model", R"({"k":"v"})"},
        {OP(SaveNode(h, kData, out)), "POST", "/core/node", R"({"k":"v"})"},
        {OP(SaveSetting(h, kData, out)), "POST", "/core/setting", R"({"k":"v"})"},
        {OP(SaveSystemVariable(h, kData, out)), "POST", "/core/systemVariable", R"({"k":"v"})"},
        {OP(SaveTable(h, kData, out)), "POST", "/ext/table", R"({"k":"v"})"},
        {OP(SaveUser(h, kData, out)), "POST", "/core/user", R"({"k":"v"})"},
        {OP(SaveWarn(h, kData, true, out)), "POST", "/warning/warning?archive=true", R"({"k":"v"})"},
        {OP(UpdateEventById(h, "i1", kData, out)), "PATCH", "/event/event/i1", R"({"k":"v"})"},
        {OP(UpdateExtById(h, "t1", "i1", kData, out)), "PATCH", "/ext/ext/t1/i1", R"({"k":"v"})"},
        {OP(UpdateFlowById(h, "i1", kData, out)), "PATCH", "/flow/flow/i1", R"({"k":"v"})"},
        {OP(UpdateFlowTaskById(h, "i1", kData, out)), "PATCH", "/flow/flowTask/i1", R"({"k":"v"})"},
        {OP(UpdateGatewayById(h, "i1", kData, out)), "PATCH", "/gateway/gateway/i1", R"({"k":"v"})"},
        {OP(UpdateHandlerById(h, "i1", kData, out)), "PATCH", "/event/eventHandler/i1", R"({"k":"v"})"},
        {OP(UpdateLogById(h, "i1", kData, out)), "PATCH", "/core/log/i1", R"({"k":"v"})"},
        {OP(UpdateManyExt(h, "t1", kQuery, kData, out)), "PATCH", "/ext/ext/many/t1?query=%7B%22a%22%3A1%7D",
         R"({"k":"v"})"},
        {OP(UpdateMessageById(h, "i1", kData, out)), "PATCH", "/core/message/i1", R"({"k":"v"})"},
        {OP(UpdateModelById(h, "i1", kData, out)), "PATCH", "/core/model/i1", R"({"k":"v"})"},
        {OP(UpdateNodeById(h, "i1", kData, out)), "PATCH", "/core/node/i1", R"({"k":"v"})"},
        {OP(UpdateSettingById(h, kData, out)), "PATCH", "/core/setting", R"({"k":"v"})"},
        {OP(UpdateSystemVariableById(h, "i1", kData, out)), "PATCH", "/core/systemVariable/i1", R"({"k":"v"})"},
        {OP(UpdateTableById(h, "i1", kData, out)), "PATCH", "/ext/table/i1", R"({"k":"v"})"},
        {OP(UpdateUserById(h, "i1", kData, out)), "PATCH", "/core/user/i1", R"({"k":"v"})"},
        {OP(UpdateWarnById(h, "i1", false, kData, out)), "PATCH", "/warning/warning/i1?archive=false", R"({"k":"v"})"},
    };
    server.Answer({200, "application/json; charset=utf-8", R"({"ok":true})"});
    auto client = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Clear();
        Headers headers;
        json::Value out;
        Error err = c.call(*client, headers, &out);
        ASSERT_FALSE(err) << err.Text();
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        const auto& r = reqs[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok-default");
        EXPECT_EQ(r.Header("x-request-project"), "default");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(r.Header("Accept"), "application/json");
        EXPECT_EQ(r.Header("Request-Type"), "service");
        EXPECT_EQ(r.Header("Host"), server.HostPort());
        EXPECT_EQ(out, json::Value::parse(R"({"ok":true})"));
    }
}

}  // namespace
}  // namespace service::api
