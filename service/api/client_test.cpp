/*
 * Exercises the REST client against local fake servers and a fake Redis: each operation's method,
 * path, query and body, the header steps, the token cache and its failures, and decoding of JSON
 * and XML answers. A server that records raw bytes covers what goes on the wire: redirects, header
 * checks, proxies, size bounds and one connection per exchange. ApiTest seeds tokens for default,
 * p1 and baseToken, and each Make builds a client with an empty token cache. WireTest also calls
 * the transport's Perform directly with its own handle pool.
 */
#include "service/api/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>

#include "service/api/client_options.h"
#include "service/api/transport.h"
#include "service/util/curlx/curl.h"
#include "service/util/strings/strings.h"
#include "testing/fakes/raw_http.h"
#include "testing/fakes/redis_client.h"
#include "testing/fakes/rest.h"
#include "testing/support/process.h"
#include "testing/support/proxy_env.h"

namespace service::api {
namespace {

using testsupport::CannedAnswer;
using testsupport::FakeRedis;
using testsupport::RestServer;

// Whole seconds since the epoch, the unit of a token record's expiresAt.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

class ApiTest : public ::testing::Test {
  protected:
    // Each token expires an hour after construction, far beyond the 5-second margin, so after its
    // first read it is served from the cache. baseToken has type Basic and is what
    // FindProjectQuery sends.
    ApiTest() {
        redis->Token("default", "Bearer", "tok-default", Now() + 3600);
        redis->Token("p1", "Bearer", "tok-p1", Now() + 3600);
        redis->Token("baseToken", "Basic", "tok-base", Now() + 3600);
    }

    // A timeout of 0 keeps the 60-second default; other values are seconds, as Make(1) cutting a
    // 1.5 s answer shows.
    std::shared_ptr<Client> Make(int64_t timeout = 0) {
        return NewClient(redis, Config{"", server.HostPort(), timeout});
    }

    // Shared with every client made here, so a test can change fields, failures and the read
    // counter after the client exists.
    std::shared_ptr<FakeRedis> redis = std::make_shared<FakeRedis>();
    RestServer server;
};

// Encodes to the JSON {"a":1}, which appears as %7B%22a%22%3A1%7D in each expected query.
const Query kQuery{std::map<std::string, int>{{"a", 1}}};
const Body kData{std::map<std::string, std::string>{{"k", "v"}}};

// One row: the case name, the call, and the request the server must receive, with target holding
// the path and query as sent.
struct OpCase {
    const char* name;
    std::function<Error(Client&, Headers&, json::Value*)> call;
    const char* method;
    const char* target;
    const char* body;
};

// Expands to two initializers: the call's source text as the name and a lambda that runs it, so a
// row cannot name one call and run another.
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
    // Every row gets the same JSON answer, so each call must also decode it into out.
    server.Answer({200, "application/json; charset=utf-8", R"({"ok":true})"});
    auto client = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per row so that Requests() holds only this call's request.
        server.Clear();
        // A fresh empty map per row, so every header comes from the client's own steps.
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
        // With no Accept given, Accept copies the default Content-Type.
        EXPECT_EQ(r.Header("Accept"), "application/json");
        EXPECT_EQ(r.Header("Request-Type"), "service");
        // Host is the configured host and port, because Config carries server.HostPort().
        EXPECT_EQ(r.Header("Host"), server.HostPort());
        EXPECT_EQ(out, json::Value::parse(R"({"ok":true})"));
    }
}

// With no Host set, each service is reached at its own default host on port 9000; the
// connection is redirected to the local server while the URL keeps the default host.
TEST_F(ApiTest, DefaultHostPerService) {
    // Each entry maps a service's default host and port to the fake server in libcurl's connect-to
    // form, so every service lands here.
    std::vector<std::string> connect_to;
    for (auto svc : {Service::Core, Service::Driver, Service::Ext, Service::Event, Service::Warning, Service::Gateway,
                     Service::Project, Service::Flow, Service::DataSource}) {
        connect_to.push_back(DefaultHost(svc) + ":" + server.HostPort());
    }
    // Config{} names no host, so each operation falls back to its service's default host.
    auto client = NewClientWithOptions(redis, Config{}, ClientOptions{connect_to});
    struct Case {
        const char* name;
        std::function<Error(Client&, Headers&)> call;
        Service svc;
    };
    // Shared by the lambdas; its content is not checked.
    json::Value out;
    const std::vector<Case> cases = {
        {"FindNodeQuery", [&](Client& c, Headers& h) { return c.FindNodeQuery(h, kQuery, &out); }, Service::Core},
        {"BatchCommand", [&](Client& c, Headers& h) { return c.BatchCommand(h, kData, &out); }, Service::Driver},
        {"FindTableQuery", [&](Client& c, Headers& h) { return c.FindTableQuery(h, kQuery, &out); }, Service::Ext},
        {"FindEventQuery", [&](Client& c, Headers& h) { return c.FindEventQuery(h, kQuery, &out); }, Service::Event},
        {"FindWarnQuery", [&](Client& c, Headers& h) { return c.FindWarnQuery(h, true, kQuery, &out); },
         Service::Warning},
        {"FindGatewayQuery", [&](Client& c, Headers& h) { return c.FindGatewayQuery(h, kQuery, &out); },
         Service::Gateway},
        {"FindProjectQuery",
         [&](Client& c, Headers& h) { return c.FindProjectQuery(h, std::chrono::seconds(5), kQuery, &out).err; },
         Service::Project},
        {"FindFlowTaskQuery", [&](Client& c, Headers& h) { return c.FindFlowTaskQuery(h, kQuery, &out); },
         Service::Flow},
        {"DataSourceProxy", [&](Client& c, Headers& h) { return c.DataSourceProxy(h, "op", kData).err; },
         Service::DataSource},
    };
    // Collects the Host values to show that no two services share one.
    std::set<std::string> hosts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Clear();
        Headers headers;
        (void)c.call(*client, headers);  // only where the request went is looked at
        auto last = server.Last();
        EXPECT_EQ(last.Header("Host"), DefaultHost(c.svc));
        EXPECT_TRUE(last.Header("Host").ends_with(":9000"));
        hosts.insert(last.Header("Host"));
    }
    EXPECT_EQ(hosts.size(), cases.size()) << "every service has a host of its own";
}

// The caller's map is edited in place. Values it already holds survive, except Authorization,
// which is replaced by the looked-up token.
TEST_F(ApiTest, HeaderStepsKeepCallerValuesButAuthorization) {
    auto client = Make();
    json::Value out;
    // The project header is matched exactly: another letter case still gets the default project.
    Headers headers{{"X-Request-Project", "p1"}, {"Content-Type", "application/vnd.x+json"}, {"Authorization", "mine"}};
    // A custom Content-Type makes Accept the same type on the wire. The expected map below has no
    // Accept, so that header goes only into the request, not into the caller's map.
    ASSERT_FALSE(client->FindModelById(headers, "m1", &out));
    auto r = server.Last();
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-default");
    // Two lines: the caller's X-Request-Project and the added lower-case one with the default
    // project.
    EXPECT_EQ(r.HeaderCount("x-request-project"), 2u);
    EXPECT_EQ(r.Header("Content-Type"), "application/vnd.x+json");
    EXPECT_EQ(r.Header("Accept"), "application/vnd.x+json");
    const Headers expected{{"X-Request-Project", "p1"},
                           {"x-request-project", "default"},
                           {"Content-Type", "application/vnd.x+json"},
                           {"Request-Type", "service"},
                           {"Authorization", "Bearer tok-default"}};
    EXPECT_EQ(headers, expected);

    // Only the exact lower-case name selects a project, here p1 and its own token.
    Headers p1{{"x-request-project", "p1"}};
    ASSERT_FALSE(client->FindModelById(p1, "m1", &out));
    EXPECT_EQ(server.Last().Header("Authorization"), "Bearer tok-p1");
}

// Counts how often Redis is read. Each attempt builds a fresh client so the cache starts empty,
// resets the counter, stores a token expiring expires_in seconds from now and makes two calls.
TEST_F(ApiTest, TokenCacheRule) {
    auto client = Make();
    // Uses project p2, which the constructor did not seed, so its token is only what the case
    // stores.
    auto call = [&] {
        Headers h{{"x-request-project", "p2"}};
        json::Value out;
        return client->FindUserById(h, "u", &out);
    };
    struct Case {
        int64_t expires_in;
        int reads_after_two_calls;
    };
    // Used from the cache while at least 5 seconds remain; a token already expired serves the
    // request that read it and is read again next time. The rule counts whole seconds, so a
    // case is run again when the clock passed a second between storing the token and the
    // second call (a loaded machine), which would shift the boundary by one.
    for (auto c : {Case{5, 1}, Case{4, 2}, Case{-100, 2}}) {
        SCOPED_TRACE(c.expires_in);
        // After five retries the counts are checked anyway.
        for (int attempt = 0;; ++attempt) {
            client = Make();
            redis->reads = 0;
            const int64_t start = Now();
            // At 5 s the second call still sees 5 s left and uses the cache: one read. At 4 s,
            // below the margin, it reads again: two reads. At -100 each call reads and still sends
            // the expired token.
            redis->Token("p2", "T", "a", start + c.expires_in);
            ASSERT_FALSE(call());
            ASSERT_FALSE(call());
            // A second boundary passed between storing and the second call, which shifts the
            // remaining time by one, so the attempt is repeated.
            if (Now() != start && attempt < 5) continue;
            EXPECT_EQ(redis->reads, c.reads_after_two_calls);
            // Authorization is the token type, a space and the access token: "T" and "a" give "T
            // a".
            EXPECT_EQ(server.Last().Header("Authorization"), "T a");
            break;
        }
    }

    // A record without type and access token gives a single blank.
    redis->fields["p2"] = "{}";
    // A fresh client, so the token cached above is not reused.
    client = Make();
    Headers h{{"x-request-project", "p2"}};
    json::Value out;
    ASSERT_FALSE(client->FindUserById(h, "u", &out));
    // Type and access token are both empty, leaving only the joining space.
    EXPECT_EQ(h.at("Authorization"), " ");
}

// A failed token lookup returns before any request. The map keeps its project header but gets no
// Authorization.
TEST_F(ApiTest, TokenFailuresSendNothing) {
    server.Clear();
    Headers h{{"x-request-project", "nope"}};
    json::Value out;
    auto client = Make();
    Error err = client->FindUserQuery(h, kQuery, &out);
    // The nil error is matched with Is, and its text passes through without a prefix.
    EXPECT_TRUE(err.Is(redisdb::Nil()));
    EXPECT_EQ(err.Text(), "redis: nil");
    EXPECT_EQ(h.at("x-request-project"), "nope");
    EXPECT_EQ(h.count("Authorization"), 0u);

    redis->fields["bad"] = "{not json";
    Headers hb{{"x-request-project", "bad"}};
    err = client->SaveUser(hb, kData, &out);
    // A record that is not JSON gives an error with a fixed prefix followed by the parser's
    // message.
    EXPECT_TRUE(err.Text().starts_with("token解析错误: ")) << err.Text();
    redis->fields["bad"] = R"({"tokenType":"T","expiresAt":9999999999,"accessToken":"ok"})";
    // The same client succeeds once the field is fixed, so the failed decode left no cache entry
    // behind.
    EXPECT_FALSE(client->SaveUser(hb, kData, &out)) << "a field that failed to decode was not cached";

    // Every Redis read now fails; project "other" has no cache entry, so a read is attempted.
    redis->fail = errors::Plain("connection reset");
    Headers hf{{"x-request-project", "other"}};
    err = client->DelUserById(hf, "u", &out);
    // A Redis failure other than nil gets its own fixed prefix before the Redis text.
    EXPECT_EQ(err.Text(), "token查询错误: connection reset");
    EXPECT_EQ(server.Requests().size(), 1u);  // only the one good call above

    // The client's error keeps the Redis error beneath it, so its kind is still seen.
    struct Reset final : errors::Cause {
        std::string Text() const override { return "connection reset"; }
    };
    // A cause of its own type, so As can locate it through the client's error.
    redis->fail = Error(std::make_shared<Reset>());
    err = client->DelUserById(hf, "u", &out);
    EXPECT_EQ(err.Text(), "token查询错误: connection reset");
    // The two As results must be the same object, so the cause itself is wrapped and not only its
    // text.
    EXPECT_EQ(err.As<Reset>(), redis->fail.As<Reset>());
}

// One table for how FindNodeById treats status and media type, each answer also fetched through
// GetResp.
TEST_F(ApiTest, OutcomeOfTheVerbs) {
    struct Case {
        const char* name;
        CannedAnswer answer;
        bool ok;
        std::string err_text;
        bool filled;
    };
    // JSON and XML types are decoded, +json and +xml suffix forms included; text/plain is accepted
    // without decoding. Error texts are the body trimmed of surrounding spaces and newline.
    const std::vector<Case> cases = {
        {"200 json", {200, "application/json", R"({"id":"n1"})"}, true, "", true},
        {"201 json+suffix", {201, "application/problem+json", R"({"id":"n1"})"}, true, "", true},
        {"204", {204, "", ""}, true, "", false},
        {"200 text", {200, "text/plain", R"({"id":"n1"})"}, true, "", false},
        {"206 json", {206, "application/json", R"( {"id":"n1"} )"}, false, R"({"id":"n1"})", true},
        {"404 json", {404, "application/json", " {\"id\":\"n1\"}\n"}, false, R"({"id":"n1"})", false},
        {"500 empty", {500, "", ""}, false, "", false},
        {"200 xml", {200, "text/xml; charset=utf-8", "<node><id>n1</id></node>"}, true, "", true},
        {"206 xml+suffix",
         {206, "application/atom+xml", "<node><id>n1</id></node>"},
         false,
         "<node><id>n1</id></node>",
         true},
        {"404 xml", {404, "application/xml", "<node><id>n1</id></node>"}, false, "<node><id>n1</id></node>", false},
    };
    auto client = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Answer(c.answer);
        // A map target, so filling shows up as an "id" key.
        std::map<std::string, std::string> out;
        Headers h;
        Error err = client->FindNodeById(h, "n1", &out);
        EXPECT_EQ(!err, c.ok) << err.Text();
        EXPECT_EQ(err.Text(), c.err_text);
        EXPECT_EQ(out.count("id") == 1, c.filled);

        Headers h2;
        auto raw = client->GetResp(Url{"http", server.HostPort(), "core/node", ""}, h2, &out);
        EXPECT_FALSE(raw.err) << "raw twins do not test the status";
        ASSERT_TRUE(raw.value);
        EXPECT_EQ(raw.value->StatusCode, c.answer.status);
    }

    // An answer that does not decode into the target is the call's error, whatever the status.
    server.Answer({200, "application/json", R"({"id":"n1"})"});
    std::vector<std::string> list;
    Headers h;
    EXPECT_TRUE(client->FindNodeQuery(h, kQuery, &list).Text().starts_with("json: cannot unmarshal"));
    // The raw twin reports the decode failure too, yet still returns the response with its status.
    auto raw = client->GetResp(Url{"http", server.HostPort(), "core/node", ""}, h, &list);
    EXPECT_TRUE(raw.err);
    ASSERT_TRUE(raw.value);
    EXPECT_EQ(raw.value->StatusCode, 200);

    // So is an XML answer that is not well formed; the target keeps what it held.
    server.Answer({200, "application/xml", "<node><id>n1</id></nod>"});
    // Seeded with "before" so that a partial fill would show.
    std::map<std::string, std::string> kept{{"id", "before"}};
    EXPECT_EQ(client->FindNodeById(h, "n1", &kept).Text(),
              "XML syntax error on line 1: element <node> closed by </nod>");
    EXPECT_EQ(kept.at("id"), "before");
}

// Pins the media-type checks. Type names and parameters match in any letter case. A +json or +xml
// suffix counts only after a non-empty subtype. json-seq counts as JSON, while xml-dtd does not
// count as XML. Image types are refused even with a json or svg+xml subtype.
TEST_F(ApiTest, MediaTypes) {
    struct Case {
        const char* type;
        bool json;
        bool xml;
    };
    for (auto c :
         {Case{"application/json", true, false}, Case{"TEXT/JSON; charset=utf-8", true, false},
          Case{"application/problem+json", true, false}, Case{"application/json-seq", true, false},
          Case{"application/+json", false, false}, Case{"image/json", false, false},
          Case{"application/xml", false, true}, Case{"Text/XML;charset=gbk", false, true},
          Case{"application/soap+xml", false, true}, Case{"application/+xml", false, false},
          Case{"application/xml-dtd", false, false}, Case{"image/svg+xml", false, false}, Case{"", false, false}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(IsJSONType(c.type), c.json);
        EXPECT_EQ(IsXMLType(c.type), c.xml);
    }
}

// Fields passes each member, with its name and JSON key, to a visitor; the JSON and XML decoders
// fill the record through it.
struct Tag {
    std::string Name;
    double Value = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Name", s.Name, json::Tag{"name"});
        v("Value", s.Value, json::Tag{"value"});
    }
};

// Holds the member kinds the decoders must fill: strings, a 64-bit and an optional int, a bool, a
// nested record, a list of records and a list of strings. Note starts as "kept" to show that a
// field absent from the answer keeps its value.
struct Node {
    std::string ID;
    std::string Name;
    int64_t Count = 0;
    bool Enabled = false;
    std::optional<int> Level;
    std::string Note = "kept";
    Tag Main;
    std::vector<Tag> Tags;
    std::vector<std::string> Labels;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("ID", s.ID, json::Tag{"id"});
        v("Name", s.Name, json::Tag{"name"});
        v("Count", s.Count, json::Tag{"count"});
        v("Enabled", s.Enabled, json::Tag{"enabled"});
        v("Level", s.Level, json::Tag{"level"});
        v("Note", s.Note, json::Tag{"note"});
        v("Main", s.Main, json::Tag{"main"});
        v("Tags", s.Tags, json::Tag{"tags"});
        v("Labels", s.Labels, json::Tag{"labels"});
    }
};

// An XML answer fills a record the way a record is written as XML: fields by their JSON key
// in any letter case, nested records, repeated elements as a list, texts converted to the
// field's type; unknown elements are skipped and fields without an element keep their value.
TEST_F(ApiTest, XmlAnswerFillsRecord) {
    // The root element's name differs from the type and does not matter. The declaration, the
    // comment, the namespace declaration, the unknown subtree and the attribute on main are all
    // skipped. ID and ENABLED match their keys in any letter case.
    server.Answer({200, "application/xml; charset=utf-8", R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- node n1 -->
<Node xmlns:p="urn:x">
  <ID>n1</ID>
  <name>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#20117;&#x4E95;<![CDATA[ <raw> & ]]></name>
  <count> 42 </count>
  <ENABLED>true</ENABLED>
  <level>-3</level>
  <unknown><deep>x</deep></unknown>
  <main attr="ignored"><name>m</name><value>1.5e3</value></main>
  <tags><name>t1</name><value>1</value></tags>
  <p:tags><name>t2</name></p:tags>
  <labels>x</labels><labels/><labels>z</labels>
</Node>)"});
    auto client = Make();
    Headers h;
    Node node;
    ASSERT_FALSE(client->FindNodeById(h, "n1", &node)) << "decoded";
    EXPECT_EQ(node.ID, "n1");
    // Entities, character references and CDATA are decoded, and the string keeps its spaces. A
    // numeric text such as " 42 " is trimmed before conversion.
    EXPECT_EQ(node.Name, "a <b> & \"c\" 'd' 井井 <raw> & ");
    EXPECT_EQ(node.Count, 42);
    EXPECT_TRUE(node.Enabled);
    EXPECT_EQ(node.Level, -3);
    EXPECT_EQ(node.Note, "kept");
    EXPECT_EQ(node.Main.Name, "m");
    EXPECT_EQ(node.Main.Value, 1500);
    // p:tags counts as a tags element despite its prefix. The second tag has no value element, so
    // its Value stays 0.
    ASSERT_EQ(node.Tags.size(), 2u);
    EXPECT_EQ(node.Tags[0].Name, "t1");
    EXPECT_EQ(node.Tags[0].Value, 1);
    EXPECT_EQ(node.Tags[1].Name, "t2");
    // The empty element gives an empty string, so all three labels are kept in order.
    EXPECT_EQ(node.Labels, (std::vector<std::string>{"x", "", "z"}));

    // A text that does not convert to the field's type is the call's error.
    server.Answer({200, "text/xml", "<Node><count>4x</count></Node>"});
    EXPECT_EQ(client->FindNodeById(h, "n1", &node).Text(), R"(xml: cannot read "4x" into field Count as integer)");
    // 99999999999 exceeds 2,147,483,647, the largest int, so filling the optional<int> Level
    // fails.
    server.Answer({200, "text/xml", "<Node><level>99999999999</level></Node>"});
    EXPECT_TRUE(client->FindNodeById(h, "n1", &node).Text().starts_with("xml: cannot read"));

    // What the XML writer sends comes back unchanged.
    Tag sent{"a<&>\"'b", 2.25};
    Headers xml_headers{{"Content-Type", "application/xml"}};
    ASSERT_FALSE(client->SaveEvent(xml_headers, Body(sent), nullptr));
    // The captured request body becomes the next answer.
    server.Answer({200, "application/xml", server.Last().body});
    Tag back;
    ASSERT_FALSE(client->FindNodeById(h, "n1", &back));
    EXPECT_EQ(back.Name, sent.Name);
    EXPECT_EQ(back.Value, sent.Value);
}

// A node list in which one id is not well-formed text decodes whole, that id with U+FFFD,
// as the standard decoding reads it: the other nodes are not lost with it.
TEST_F(ApiTest, NodeListWithAnIllFormedIdDecodesWhole) {
    // Four nodes: a lone UTF-16 surrogate escape, a raw 0xFF byte, and an object with both id and
    // ID.
    server.Answer({200, "application/json",
                   "[{\"id\":\"w1\"},{\"id\":\"w\\ud800\"},{\"id\":\"w\xff\"},{\"id\":\"w4\",\"ID\":\"w5\"}]"});
    std::vector<Node> nodes;
    Headers h;
    ASSERT_FALSE(Make()->FindNodeQuery(h, kQuery, &nodes));
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n.ID);
    // Keys match in any case, so the later ID replaces id in the fourth node. Both bad ids decode
    // with U+FFFD, bytes EF BF BD.
    EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w\xEF\xBF\xBD", "w\xEF\xBF\xBD", "w5"}));
}

TEST_F(ApiTest, RefusedConnectionAndTimeOut) {
    // A port with nothing listening, so connections are refused.
    testsupport::ClosedPort closed;
    auto refused = NewClient(redis, Config{"", closed.Addr(), 0});
    Headers h;
    json::Value out;
    EXPECT_TRUE(refused->FindLogById(h, "x", &out));
    auto raw = refused->DeleteResp(Url{"http", closed.Addr(), "x", ""}, h, &out);
    EXPECT_TRUE(raw.err);
    ASSERT_TRUE(raw.value);
    // No answer arrived, so the response carries status 0.
    EXPECT_EQ(raw.value->StatusCode, 0);

    // A login written into the host stays out of the error line.
    auto with_login = NewClient(redis, Config{"", "u:SECRETAPI@" + closed.Addr(), 0});
    const std::string why = with_login->FindLogById(h, "x", &out).Text();
    // In the quoted URL of the error, the password is masked as ******.
    EXPECT_NE(why.find("\"http://u:******@" + closed.Addr() + "/core/log/x\""), std::string::npos) << why;
    EXPECT_EQ(why.find("SECRETAPI"), std::string::npos) << why;

    server.Answer({200, "application/json", "{}", std::chrono::milliseconds(1500)});
    // A one-second time-out against a 1.5 s answer: the call must fail in under 1.4 s.
    auto slow = Make(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow->FindLogById(h, "x", &out));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));

    // More seconds than nanoseconds can count is no short time-out.
    server.Answer({200, "application/json", "{}", std::chrono::milliseconds(600)});
    // 18,446,744,074 s is over 1.8446744074e19 ns, beyond even 2^64 − 1 ns. The call must still
    // wait out the 600 ms answer rather than time out at once.
    EXPECT_FALSE(Make(18'446'744'074)->FindLogById(h, "x", &out));
}

TEST_F(ApiTest, PathAndQueryEncoding) {
    auto client = Make();
    json::Value out;
    Headers h;
    // Escaped in the id: ? as %3F, # as %23, space as %20 and % as %25; the slash stays.
    ASSERT_FALSE(client->FindNodeById(h, "a/b?c#d e%", &out));
    EXPECT_EQ(server.Last().target, "/core/node/_id/a/b%3Fc%23d%20e%25");
    // An empty table and an empty id give empty segments, not a shorter path.
    ASSERT_FALSE(client->FindExtById(h, "", "", &out));
    EXPECT_EQ(server.Last().target, "/ext/ext//");

    struct Case {
        Query query;
        const char* text;
    };
    // A bool map, an empty Query that encodes as null, a string whose space becomes +, a two-key
    // map written in the map's key order, and HTML characters.
    const std::vector<Case> cases = {
        {std::map<std::string, bool>{{"withCount", true}}, "query=%7B%22withCount%22%3Atrue%7D"},
        {Query(), "query=null"},
        {"a b", "query=%22a+b%22"},
        {std::map<std::string, int>{{"b", 1}, {"a", 2}}, "query=%7B%22a%22%3A2%2C%22b%22%3A1%7D"},
        // HTML characters travel as \u escapes of the JSON text.
        {std::map<std::string, std::string>{{"q", "<&>"}}, "query=%7B%22q%22%3A%22%5Cu003c%5Cu0026%5Cu003e%22%7D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_FALSE(client->FindNodeQuery(h, c.query, &out));
        EXPECT_EQ(server.Last().query, c.text);
    }

    // A query that cannot be encoded stops the call before the token lookup.
    server.Clear();
    redis->reads = 0;
    Headers untouched;
    // NaN has no JSON form, so encoding the query fails.
    Error err = client->GetLatest(untouched, Query(std::vector<double>{NAN}), &out);
    EXPECT_TRUE(err);
    // The header steps never ran: the map is still empty and Redis was not read.
    EXPECT_TRUE(untouched.empty());
    EXPECT_EQ(redis->reads, 0);
    EXPECT_TRUE(server.Requests().empty());
}

// Fields here gives no JSON keys, so the member names themselves are the keys and element names.
struct Point {
    std::string Name;
    int X = 0;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Name", s.Name);
        v("X", s.X);
    }
};

// Raw text goes as is. A record goes as JSON by default, or as XML when Content-Type asks. A
// stream is read through, and an empty Body sends nothing.
TEST_F(ApiTest, BodyKinds) {
    auto client = Make();
    json::Value out;
    // Takes headers by value, so each call starts from its own map.
    auto post = [&](Headers h, const Body& b) { return client->SaveEvent(h, b, &out); };

    ASSERT_FALSE(post({}, Body("raw <text>")));
    EXPECT_EQ(server.Last().body, "raw <text>");
    ASSERT_FALSE(post({}, Body(Point{"a", 3})));
    EXPECT_EQ(server.Last().body, R"({"Name":"a","X":3})");
    ASSERT_FALSE(post({{"Content-Type", "application/xml"}}, Body(Point{"a<b", 3})));
    // The XML root is named after the type, and "<" is escaped.
    EXPECT_EQ(server.Last().body, "<Point><Name>a&lt;b</Name><X>3</X></Point>");
    // Accept follows the XML Content-Type.
    EXPECT_EQ(server.Last().Header("Accept"), "application/xml");
    std::istringstream stream("streamed");
    ASSERT_FALSE(post({}, Body::Stream(stream)));
    EXPECT_EQ(server.Last().body, "streamed");
    // The map exists only to bind the non-const reference; it lives until the full expression
    // ends.
    ASSERT_FALSE(client->SaveEvent(*std::make_unique<Headers>(), Body(), &out));
    EXPECT_EQ(server.Last().body, "");

    server.Clear();
    // A record cannot be written as text/plain, and a bare int is no body kind; both fail before
    // sending, as the empty request list confirms.
    EXPECT_EQ(post({{"Content-Type", "text/plain"}}, Body(Point{})).Text(), "unsupported 'Body' type/value");
    EXPECT_EQ(post({}, Body(42)).Text(), "unsupported 'Body' type/value");
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ApiTest, DelExtAllWritesAnyValueAsText) {
    auto client = Make();
    json::Value out;
    Headers h;
    ASSERT_FALSE(client->DelExtAll(h, errors::Plain("t-err"), &out));
    EXPECT_EQ(server.Last().target, "/ext/ext/t-err");
    ASSERT_FALSE(client->DelExtAll(h, 17, &out));
    EXPECT_EQ(server.Last().target, "/ext/ext/17");
}

struct Project {
    std::string ID;
    std::string Name;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("ID", s.ID, json::Tag{"id"});
        v("Name", s.Name, json::Tag{"name"});
    }
};

// Each outcome of FindProjectQuery maps to a status in its value, under a 300 ms time-out
// throughout.
TEST_F(ApiTest, FindProjectQueryCodes) {
    const std::map<std::string, std::string> empty_query;
    struct Case {
        const char* name;
        CannedAnswer answer;
        int code;
        std::string err_text;
        size_t projects;
    };
    // A 201 keeps its status, with the raw body as the error, yet the list is decoded. 400 and 500
    // give the trimmed text. An undecodable body and an 800 ms answer both become 500.
    const std::vector<Case> cases = {
        {"200", {200, "application/json", R"([{"id":"a","name":"A"}])"}, 200, "", 1},
        {"201", {201, "application/json", R"([{"id":"a"}])"}, 201, R"([{"id":"a"}])", 1},
        {"204", {204, "", ""}, 204, "", 0},
        {"400", {400, "text/plain", " bad \n"}, 400, "bad", 0},
        {"500", {500, "text/plain", "down"}, 500, "down", 0},
        {"not decodable", {200, "application/json", R"({"id":"a"})"}, 500, "", 0},
        {"time-out", {200, "application/json", "[]", std::chrono::milliseconds(800)}, 500, "", 0},
    };
    auto client = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Answer(c.answer);
        server.Clear();
        Headers headers;
        std::vector<Project> projects;
        auto r = client->FindProjectQuery(headers, std::chrono::milliseconds(300), empty_query, &projects);
        EXPECT_EQ(r.value, c.code);
        EXPECT_EQ(r.err.Ok(), c.code == 200);
        if (!c.err_text.empty()) {
            EXPECT_EQ(r.err.Text(), c.err_text);
        }
        EXPECT_EQ(projects.size(), c.projects);
        // Only Authorization is written into the caller's map, carrying baseToken's Basic type.
        EXPECT_EQ(headers, (Headers{{"Authorization", "Basic tok-base"}}));
        auto req = server.Last();
        EXPECT_EQ(req.target, "/spm/project?query=%7B%7D");
        // Neither a project header nor a Content-Type goes out on this call.
        EXPECT_EQ(req.HeaderCount("x-request-project"), 0u);
        EXPECT_EQ(req.HeaderCount("Content-Type"), 0u);
    }

    Headers h;
    std::vector<Project> projects;
    testsupport::ClosedPort closed;
    auto refused = NewClient(redis, Config{"", closed.Addr(), 0});
    // A refused connection reports 500, like the other transport failures.
    EXPECT_EQ(refused->FindProjectQuery(h, std::chrono::seconds(5), empty_query, &projects).value, 500);

    // A query that cannot be encoded reports 400.
    EXPECT_EQ(client->FindProjectQuery(h, std::chrono::seconds(5), Query(std::vector<double>{NAN}), &projects).value,
              400);

    // Without a platform-wide token: 200, no error, nothing sent.
    redis->fields.erase("baseToken");
    server.Clear();
    // A fresh client, so no baseToken is cached from the cases above.
    auto fresh = Make();
    auto r = fresh->FindProjectQuery(h, std::chrono::seconds(5), empty_query, &projects);
    EXPECT_EQ(r.value, 200);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(projects.empty());
    EXPECT_TRUE(server.Requests().empty());

    // A failing Redis read reports 400, unlike the missing field, which reports 200.
    redis->fail = errors::Plain("boom");
    EXPECT_EQ(fresh->FindProjectQuery(h, std::chrono::seconds(5), empty_query, &projects).value, 400);
}

TEST_F(ApiTest, FlowTaskDriverConfigAndDataSourceProxy) {
    // A 1 s client time-out, which the data-source proxy answer below outlasts.
    auto client = Make(1);
    json::Value out;
    Headers h;

    server.Answer({201, "application/json", R"({"id":"f"})"});
    auto flow = client->FindFlowTaskById(h, "f1", &out);
    EXPECT_EQ(flow.value, 201);
    EXPECT_FALSE(flow.err);
    EXPECT_EQ(server.Last().target, "/flow/flowTask/f1");
    server.Answer({404, "text/plain", " gone "});
    flow = client->FindFlowTaskById(h, "f1", &out);
    EXPECT_EQ(flow.value, 404);
    EXPECT_EQ(flow.err.Text(), "gone");
    testsupport::ClosedPort closed;
    auto refused = NewClient(redis, Config{"", closed.Addr(), 0});
    // A refused connection and a missing token both report 400 here, where FindProjectQuery
    // reports 500 for the refusal.
    EXPECT_EQ(refused->FindFlowTaskById(h, "f1", &out).value, 400);
    Headers missing{{"x-request-project", "nope"}};
    EXPECT_EQ(client->FindFlowTaskById(missing, "f1", &out).value, 400);

    server.Answer({200, "text/plain", " raw config \n"});
    Headers dh{{"Content-Type", "text/plain"}};
    // The caller asks for text/plain; DriverConfig overwrites it.
    auto cfg = client->DriverConfig(dh, "d1", "s1");
    EXPECT_FALSE(cfg.err);
    // The body comes back exactly, leading space and newline kept.
    EXPECT_EQ(cfg.value, " raw config \n");
    EXPECT_EQ(server.Last().target, "/driver/driver/d1/s1/config");
    EXPECT_EQ(server.Last().Header("Content-Type"), "application/json");
    EXPECT_EQ(dh.at("Content-Type"), "application/json");
    server.Answer({204, "", ""});
    cfg = client->DriverConfig(dh, "d1", "s1");
    EXPECT_EQ(cfg.err.Text(), "请求状态:204,响应:");
    EXPECT_TRUE(cfg.value.empty());

    // No overall time-out for the data-source proxy: this answer comes after the 1 s of the settings.
    server.Answer({399, "text/plain", "later", std::chrono::milliseconds(1300)});
    Headers ph;
    auto proxy = client->DataSourceProxy(ph, "op1", kData);
    ASSERT_FALSE(proxy.err) << proxy.err.Text();
    // 399 is below 400, so it is returned as a response, not an error.
    EXPECT_EQ(proxy.value->StatusCode, 399);
    EXPECT_EQ(proxy.value->String(), "later");
    EXPECT_EQ(server.Last().target, "/ds/p/op1");
    EXPECT_EQ(server.Last().method, "POST");
    EXPECT_EQ(server.Last().body, R"({"k":"v"})");
    server.Answer({400, "text/plain", " 100%d done "});
    proxy = client->DataSourceProxy(ph, "op1", kData);
    // At 400 the value is empty and the error is the trimmed body; the percent sign passes through
    // literally.
    EXPECT_FALSE(proxy.value);
    EXPECT_EQ(proxy.err.Text(), "100%d done");
}

// Requests as they went on the wire, at a server that keeps their bytes.
class WireTest : public ApiTest {
  protected:
    // A client aimed at the server that records raw bytes.
    std::shared_ptr<Client> Raw() { return NewClient(redis, Config{"", raw.HostPort(), 0}); }
    // The request line of a recorded request.
    static std::string Line(const std::string& request) { return request.substr(0, request.find("\r\n")); }
    // Everything after the blank line that ends the headers; empty when the request has no body.
    static std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

    testsupport::RawHttpServer raw;
    curlx::HandlePool handles;  // for the exchanges made without a client
};

// Bad header names and values must be refused before sending, and the error must not carry the raw
// line break.
TEST_F(WireTest, HeaderThatWouldSplitTheLineIsRefusedBeforeSending) {
    auto client = Raw();
    json::Value out;
    struct Case {
        std::string name, value, error;
    };
    // CR, LF or NUL anywhere in a value is refused. A name is refused for a line break, a space, a
    // colon or being empty. Bad names are quoted with escapes such as \x0d\x0a.
    const std::vector<Case> cases = {
        {"X-Note", "abc\r\nX-Injected: yes", R"(invalid header field value for "X-Note")"},
        {"X-Note", "abc\nX-Injected: yes", R"(invalid header field value for "X-Note")"},
        {"X-Note", "abc\rdef", R"(invalid header field value for "X-Note")"},
        {"X-Note", std::string("abc\0def", 7), R"(invalid header field value for "X-Note")"},
        {"X-Injected: yes\r\nX-Note", "v", R"(invalid header field name "X-Injected: yes\x0d\x0aX-Note")"},
        {"X Note", "v", R"(invalid header field name "X Note")"},
        {"X:Note", "v", R"(invalid header field name "X:Note")"},
        {"", "v", R"(invalid header field name "")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Headers h{{c.name, c.value}};
        Error err = client->FindLogById(h, "x", &out);
        EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
        EXPECT_EQ(err.Text().find("Injected: yes\r"), std::string::npos);
    }
    // The access token read from Redis goes into "Authorization": one holding a line break
    // is refused the same way, for the verbs and for the project list alike.
    redis->Token("default", "Bearer", "abc\\r\\nX-Injected: yes", Now() + 3600);
    redis->Token("baseToken", "Bearer", "abc\\nX-Injected: yes", Now() + 3600);
    client = Raw();  // nothing cached yet
    Headers h;
    EXPECT_NE(client->FindLogById(h, "x", &out).Text().find(R"(invalid header field value for "Authorization")"),
              std::string::npos);
    std::vector<Project> projects;
    Headers ph;
    auto listed = client->FindProjectQuery(ph, std::chrono::seconds(5), Query(), &projects);
    EXPECT_NE(listed.err.Text().find(R"(invalid header field value for "Authorization")"), std::string::npos);
    // Neither refused call reached the server.
    EXPECT_TRUE(raw.Requests().empty());

    // A tab inside a value is ordinary header text.
    redis->Token("default", "Bearer", "tok", Now() + 3600);
    client = Raw();
    Headers tab{{"X-Note", "a\tb"}};
    ASSERT_FALSE(client->FindLogById(tab, "x", &out));
    ASSERT_EQ(raw.Requests().size(), 1u);
    EXPECT_NE(raw.Requests()[0].find("\r\nX-Note: a\tb\r\n"), std::string::npos);
}

// The platform is reached through the proxy that the environment names, but a service on a
// loopback address directly: its tokens never pass through the proxy.
TEST_F(WireTest, ProxyOfTheEnvironmentServesAllButLoopbackHosts) {
    // A second recording server, standing in for the proxy that the environment names.
    testsupport::RawHttpServer proxy;
    testsupport::ProxyEnv env("http://" + proxy.HostPort());
    json::Value out;
    Headers local;
    ASSERT_FALSE(Raw()->FindLogById(local, "x", &out));
    EXPECT_EQ(raw.Requests().size(), 1u);
    // The loopback call went straight to raw; the proxy saw no connection.
    EXPECT_EQ(proxy.Connections(), 0);

    Headers remote;
    ASSERT_FALSE(NewClient(redis, Config{"", "platform.test:9000", 0})->FindLogById(remote, "x", &out));
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // Through a proxy, the request line carries the absolute URL.
    EXPECT_TRUE(proxy.Requests()[0].starts_with("GET http://platform.test:9000/core/")) << proxy.Requests()[0];
    EXPECT_EQ(raw.Requests().size(), 1u);
}

// One "Accept" line goes out: the caller's, in whatever letter case, else the payload's own
// JSON or XML type, else the HTTP client's default; never a second one beside it.
TEST_F(WireTest, AcceptIsSentOnce) {
    struct Case {
        Headers headers;
        std::string line;  // the one Accept line sent
    };
    const std::vector<Case> cases = {
        {{}, "Accept: application/json"},
        {{{"Accept", "text/csv"}}, "Accept: text/csv"},
        {{{"accept", "text/csv"}}, "accept: text/csv"},
        {{{"ACCEPT", "application/xml"}, {"Content-Type", "application/xml"}}, "ACCEPT: application/xml"},
        {{{"Accept", ""}}, "Accept:"},
        {{{"Content-Type", "application/problem+json"}}, "Accept: application/problem+json"},
        {{{"Content-Type", "text/plain"}}, "Accept: */*"},
    };
    auto client = Raw();
    json::Value out;
    for (auto c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_FALSE(client->FindLogById(c.headers, "x", &out));
        const std::string sent = raw.Requests().back();
        std::vector<std::string> accept;
        // Walks the header lines after the request line and collects each whose name equals Accept
        // in any letter case.
        for (size_t at = sent.find("\r\n"); at != std::string::npos && at + 2 < sent.size();) {
            const size_t end = sent.find("\r\n", at + 2);
            const std::string line = sent.substr(at + 2, end - at - 2);
            if (strings::EqualFold(line.substr(0, line.find(':')), "Accept")) accept.push_back(line);
            at = end;
        }
        EXPECT_EQ(accept, std::vector<std::string>{c.line}) << sent;
    }
}

TEST_F(WireTest, DotSegmentsOfIdsReachTheServerAsWritten) {
    auto client = Raw();
    json::Value out;
    Headers h;
    ASSERT_FALSE(client->DelNodeById(h, "../user/123", &out));
    ASSERT_FALSE(client->FindNodeById(h, "./x/.", &out));
    ASSERT_FALSE(client->DelExtById(h, "..", "..", &out));
    ASSERT_FALSE(client->ReplaceUserById(h, "a/../../b", kData, &out));
    auto sent = raw.Requests();
    ASSERT_EQ(sent.size(), 4u);
    // Header order on the wire: Host, Authorization, Content-Type, Request-Type, the project
    // header, then Accept. A DELETE without a body has no Content-Length.
    EXPECT_EQ(sent[0],
              "DELETE /core/node/../user/123 HTTP/1.1\r\n"
              "Host: " +
                  raw.HostPort() +
                  "\r\n"
                  "Authorization: Bearer tok-default\r\n"
                  "Content-Type: application/json\r\n"
                  "Request-Type: service\r\n"
                  "x-request-project: default\r\n"
                  "Accept: application/json\r\n\r\n");
    EXPECT_EQ(Line(sent[1]), "GET /core/node/_id/./x/. HTTP/1.1");
    EXPECT_EQ(Line(sent[2]), "DELETE /ext/ext/../.. HTTP/1.1");
    EXPECT_EQ(Line(sent[3]), "PUT /core/user/a/../../b HTTP/1.1");
}

TEST_F(WireTest, RedirectsKeepOrDropMethodAndBodyByStatus) {
    using testsupport::RawAnswer;
    const Body body{std::map<std::string, std::string>{{"k", "v"}}};
    struct Case {
        const char* method;
        int status;
        const char* next;  // request line of the request that follows the redirect
        bool body;         // whether it carries the body
    };
    // A POST becomes a bodiless GET on 301, 302 and 303. PUT and DELETE do so only on 303. 307 and
    // 308 keep method and body.
    const std::vector<Case> cases = {
        {"POST", 301, "GET /next HTTP/1.1", false},     {"POST", 302, "GET /next HTTP/1.1", false},
        {"POST", 303, "GET /next HTTP/1.1", false},     {"POST", 307, "POST /next HTTP/1.1", true},
        {"POST", 308, "POST /next HTTP/1.1", true},     {"PUT", 301, "PUT /next HTTP/1.1", true},
        {"PUT", 302, "PUT /next HTTP/1.1", true},       {"PUT", 303, "GET /next HTTP/1.1", false},
        {"PUT", 307, "PUT /next HTTP/1.1", true},       {"DELETE", 301, "DELETE /next HTTP/1.1", true},
        {"DELETE", 302, "DELETE /next HTTP/1.1", true}, {"DELETE", 303, "GET /next HTTP/1.1", false},
        {"DELETE", 307, "DELETE /next HTTP/1.1", true}, {"DELETE", 308, "DELETE /next HTTP/1.1", true},
    };
    const Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    // Running count of recorded requests, since the server keeps those of every case.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        // The first answer redirects to /next, and the second answers the follow-up.
        raw.Script({RawAnswer::Status(c.status, "Location: /next\r\n"), RawAnswer::Status(200)});
        // Bypasses the client: Perform gets method, URL, headers and body directly, with the
        // shared handle pool.
        auto r = Perform(handles, {c.method, "http://" + raw.HostPort() + "/first", &headers, &body, {}, {}, {}});
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value->StatusCode, 200);
        auto sent = raw.Requests();
        ASSERT_EQ(sent.size(), seen + 2);
        EXPECT_EQ(Line(sent[seen]), std::string(c.method) + " /first HTTP/1.1");
        EXPECT_EQ(BodyOf(sent[seen]), R"({"k":"v"})");
        const std::string& next = sent[seen + 1];
        EXPECT_EQ(Line(next), c.next);
        EXPECT_EQ(BodyOf(next), c.body ? R"({"k":"v"})" : "");
        // Content-Length appears exactly when the body is sent again.
        EXPECT_EQ(next.find("Content-Length") != std::string::npos, c.body) << next;
        seen = sent.size();
    }

    // Byte for byte, a POST answered with 303: a plain GET with the same headers.
    EXPECT_EQ(raw.Requests()[5],
              "GET /next HTTP/1.1\r\n"
              "Host: " +
                  raw.HostPort() +
                  "\r\n"
                  "Authorization: Bearer t\r\n"
                  "Content-Type: application/json\r\n"
                  "Accept: application/json\r\n\r\n");

    // "Authorization" is not handed to another host; the other headers are.
    raw.Script({RawAnswer::Status(307, "Location: http://localhost:" + std::to_string(raw.Port()) + "/other\r\n")});
    // Location names localhost with the same port, a host string that differs from raw.HostPort(),
    // so the follow-up counts as another host.
    ASSERT_FALSE(Perform(handles, {"POST", "http://" + raw.HostPort() + "/first", &headers, &body, {}, {}, {}}).err);
    const std::string other = raw.Requests().back();
    EXPECT_EQ(Line(other), "POST /other HTTP/1.1");
    EXPECT_EQ(other.find("Authorization"), std::string::npos) << other;
    EXPECT_NE(other.find("Content-Type: application/json"), std::string::npos) << other;

    // A redirect loop ends after ten redirects.
    raw.Script(std::vector<RawAnswer>(11, RawAnswer::Status(307, "Location: /again\r\n")));
    // Eleven 307 answers are scripted, one more than the ten redirects that are followed.
    auto looped = Perform(handles, {"GET", "http://" + raw.HostPort() + "/first", &headers, nullptr, {}, {}, {}});
    EXPECT_NE(looped.err.Text().find("stopped after 10 redirects"), std::string::npos) << looped.err.Text();
}

// Only http and https are requested or followed. A redirect elsewhere is refused naming its
// status and scheme: the file is not read, the other port gets nothing, and the error repeats
// nothing of the target.
TEST_F(WireTest, RedirectsToOtherSchemesAreRefused) {
    using testsupport::RawAnswer;
    // A local file holding a marker text, so any read of it would show in the error.
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("secret.txt"), "marker-of-the-local-file");
    // A listening port that must receive nothing.
    testsupport::ListeningPort target;
    const std::string file = "file://" + dir.File("secret.txt");
    const std::string gopher = "gopher://" + target.Addr() + "/_SET%20x%201%0D%0A";
    struct Case {
        int status;
        std::string location;
        std::string to;
    };
    // file in both letter cases of its scheme, then gopher, dict and ftp, each under a different
    // redirect status.
    const std::vector<Case> cases = {
        {302, file, "scheme file"},
        {301, "FILE://" + dir.File("secret.txt"), "scheme file"},
        {307, gopher, "scheme gopher"},
        {308, "dict://" + target.Addr() + "/x", "scheme dict"},
        {303, "ftp://" + target.Addr() + "/x", "scheme ftp"},
    };
    auto client = NewClient(redis, Config{"", raw.HostPort(), 5});
    json::Value out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        raw.Script({RawAnswer::Status(c.status, "Location: " + c.location + "\r\n", "moved")});
        Headers h;
        const std::string err = client->FindNodeQuery(h, kQuery, &out).Text();
        EXPECT_NE(
            err.find(fmt::format("refused redirect: {} to {} (only http and https are followed)", c.status, c.to)),
            std::string::npos)
            << err;
        EXPECT_EQ(err.find("marker"), std::string::npos) << err;
        EXPECT_EQ(err.find(c.location), std::string::npos) << err;
    }
    EXPECT_EQ(raw.Requests().size(), cases.size()) << "no redirect was followed";

    // A URL of another scheme is refused up front.
    const Headers headers;
    for (const std::string& url : {file, gopher}) {
        SCOPED_TRACE(url);
        // Perform given such a URL is refused by libcurl itself, worded "not supported or
        // disabled".
        auto r = Perform(handles, {"GET", url, &headers, nullptr, {}, std::chrono::seconds(5), {}});
        EXPECT_NE(r.err.Text().find("not supported or disabled"), std::string::npos) << r.err.Text();
        EXPECT_EQ(r.err.Text().find("marker"), std::string::npos) << r.err.Text();
    }
    // No case delivered anything to the listening port.
    EXPECT_EQ(target.Received(), std::nullopt);
}

// An answer is read up to the exchange's bound: one that never ends fails the exchange with
// the bound named. The client's own bound is 256 MiB; an answer announcing more is refused
// before its body comes.
TEST_F(WireTest, AnswersAreReadUpToTheBound) {
    using testsupport::RawAnswer;
    // An answer whose body never ends.
    raw.Script({RawAnswer::Endless("Content-Type: application/json\r\n")});
    const Headers headers;
    const std::string url = "http://" + raw.HostPort() + "/core/node";
    // The bound for this exchange is 1 << 16 = 65536 bytes.
    auto r = Perform(handles, {"GET", url, &headers, nullptr, {}, std::chrono::seconds(20), {}, size_t{1} << 16});
    EXPECT_EQ(r.err.Text(), "Get \"" + url + "\": the answer's body is larger than 65536 bytes, the most that is read");
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->StatusCode, 200);
    // The partial body is dropped, not kept up to the bound.
    EXPECT_TRUE(r.value->body.empty()) << r.value->body.size() << " bytes kept";

    // Content-Length 268435457 is one byte over 256 MiB, which is 268435456.
    const RawAnswer announced{"HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 268435457\r\n\r\n"};
    // Two copies: one for FindNodeQuery and one for FindProjectQuery.
    raw.Script({announced, announced});
    auto client = NewClient(redis, Config{"", raw.HostPort(), 5});
    json::Value out;
    Headers h;
    const std::string bound = "the answer's body is larger than 268435456 bytes (256 MiB), the most that is read";
    const std::string err = client->FindNodeQuery(h, kQuery, &out).Text();
    EXPECT_NE(err.find(bound), std::string::npos) << err;
    std::vector<Project> projects;
    Headers ph;
    auto listed = client->FindProjectQuery(ph, std::chrono::seconds(5), Query(), &projects);
    // FindProjectQuery reports the oversized answer as 500.
    EXPECT_EQ(listed.value, 500);
    EXPECT_NE(listed.err.Text().find(bound), std::string::npos) << listed.err.Text();
}

// Every exchange of the client has a new handle and connection: nothing is kept between
// calls. An exchange that timed out leaves nothing behind; the next one gets its own answer.
// Within one exchange a redirect to the same server goes over the exchange's connection.
TEST_F(WireTest, EachExchangeHasAConnectionOfItsOwn) {
    using testsupport::RawAnswer;
    auto client = Raw();
    json::Value out;
    for (const char* id : {"a", "b", "c"}) {
        Headers h;
        ASSERT_FALSE(client->FindLogById(h, id, &out));
    }
    EXPECT_EQ(raw.Requests().size(), 3u);
    // Three calls, three connections: none was reused.
    EXPECT_EQ(raw.Connections(), 3);

    const std::string json = "Content-Type: application/json\r\n";
    // The first answer comes 3 s late, and the project query gives up after 300 ms. The next call
    // must get the second answer, not the late one.
    raw.Script({{RawAnswer::Status(200, json, R"([{"id":"late"}])").bytes, std::chrono::milliseconds(3000)},
                RawAnswer::Status(200, json, R"({"id":"mine"})")});
    std::vector<Project> projects;
    Headers ph;
    auto listed = client->FindProjectQuery(ph, std::chrono::milliseconds(300), Query(), &projects);
    EXPECT_NE(listed.err.Text().find("timed out"), std::string::npos) << listed.err.Text();
    Headers h;
    ASSERT_FALSE(client->FindLogById(h, "d", &out));
    EXPECT_EQ(out, json::Value::parse(R"({"id":"mine"})"));
    // Three earlier connections, plus one for the timed-out call and one for the next: 5.
    EXPECT_EQ(raw.Connections(), 5);

    raw.Script({RawAnswer::Status(307, "Location: /moved\r\n"), RawAnswer::Status(200, json, R"({"id":"moved"})")});
    Headers rh;
    ASSERT_FALSE(client->FindLogById(rh, "e", &out));
    EXPECT_EQ(out, json::Value::parse(R"({"id":"moved"})"));
    // The redirect and its follow-up shared one connection, so the count rises by one to 6.
    EXPECT_EQ(raw.Connections(), 6);
}

// A 500 µs time-out must still end the call. libcurl treats a time-out of 0 as no limit, so one
// rounded down to 0 ms would let the 1.5 s answer through.
TEST_F(WireTest, TimeOutBelowAMillisecondStillEndsTheCall) {
    auto client = Raw();
    raw.Script({{testsupport::RawAnswer::Status(200, "Content-Type: application/json\r\n", "[]").bytes,
                 std::chrono::milliseconds(1500)}});
    std::vector<Project> projects;
    Headers h;
    auto start = std::chrono::steady_clock::now();
    auto r = client->FindProjectQuery(h, std::chrono::microseconds(500), Query(), &projects);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // The time-out reports 500, as FindProjectQuery does for the other transport failures.
    EXPECT_EQ(r.value, 500);
    // libcurl words the time-out by the phase it ran out in: on a slow machine one millisecond can
    // end while the address is still being resolved ("... with timeout after 0 ms").
    const std::string why = r.err.Text();
    EXPECT_TRUE(why.find("timed out") != std::string::npos || why.find("timeout") != std::string::npos) << why;
}

}  // namespace
}  // namespace service::api
