#include "service/api/client.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "service/api/client_options.h"
#include "service/api/transport.h"
#include "service/context/context.h"
#include "service/util/curlx/curl.h"
#include "service/util/strings/strings.h"
#include "service/util/timex/seconds.h"
#include "service/util/url/url.h"

namespace service::api {

namespace {

enum class Method { GET, DELETE, POST, PUT, PATCH };

const char* MethodName(Method m) {
    switch (m) {
        case Method::GET:
            return "GET";
        case Method::DELETE:
            return "DELETE";
        case Method::POST:
            return "POST";
        case Method::PUT:
            return "PUT";
        case Method::PATCH:
            return "PATCH";
    }
    return "GET";
}

// The operations that only form a URL and hand it to a verb, one table per call shape:
// X(name, method, service, path), the path a format whose {} take the text arguments in order.
#define OPS_QUERY(X)                                             \
    X(FindEventQuery, GET, Event, "event/event")                 \
    X(FindFlowQuery, GET, Flow, "flow/flow")                     \
    X(FindFlowTaskQuery, GET, Flow, "flow/flowTask")             \
    X(FindGatewayQuery, GET, Gateway, "gateway/gateway")         \
    X(FindHandlerQuery, GET, Event, "event/eventHandler")        \
    X(FindLogQuery, GET, Core, "core/log")                       \
    X(FindMessageQuery, GET, Core, "core/message")               \
    X(FindModelQuery, GET, Core, "core/model")                   \
    X(FindNodeQuery, GET, Core, "core/node")                     \
    X(FindSettingQuery, GET, Core, "core/setting")               \
    X(FindSystemVariableQuery, GET, Core, "core/systemVariable") \
    X(FindTableQuery, GET, Ext, "ext/table")                     \
    X(FindUserQuery, GET, Core, "core/user")                     \
    X(GetLatest, GET, Core, "core/data/latest")                  \
    X(GetQuery, GET, Core, "core/data/query")

#define OPS_KEY(X)                                                   \
    X(DelEventById, DELETE, Event, "event/event/{}")                 \
    X(DelFlowById, DELETE, Flow, "flow/flow/{}")                     \
    X(DelFlowTaskById, DELETE, Flow, "flow/flowTask/{}")             \
    X(DelGatewayById, DELETE, Gateway, "gateway/gateway/{}")         \
    X(DelHandlerById, DELETE, Event, "event/eventHandler/{}")        \
    X(DelLogById, DELETE, Core, "core/log/{}")                       \
    X(DelMessageById, DELETE, Core, "core/message/{}")               \
    X(DelModelById, DELETE, Core, "core/model/{}")                   \
    X(DelNodeById, DELETE, Core, "core/node/{}")                     \
    X(DelSettingById, DELETE, Core, "core/setting/{}")               \
    X(DelSystemVariableById, DELETE, Core, "core/systemVariable/{}") \
    X(DelTableById, DELETE, Ext, "ext/table/{}")                     \
    X(DelUserById, DELETE, Core, "core/user/{}")                     \
    X(FindDepartmentById, GET, Core, "core/department/{}")           \
    X(FindEventById, GET, Event, "event/event/{}")                   \
    X(FindFlowById, GET, Flow, "flow/flow/{}")                       \
    X(FindGatewayById, GET, Gateway, "gateway/gateway/{}")           \
    X(FindGatewayByType, GET, Gateway, "gateway/gateway/type/{}")    \
    X(FindHandlerById, GET, Event, "event/eventHandler/{}")          \
    X(FindLogById, GET, Core, "core/log/{}")                         \
    X(FindMessageById, GET, Core, "core/message/{}")                 \
    X(FindModelById, GET, Core, "core/model/{}")                     \
    X(FindNodeById, GET, Core, "core/node/_id/{}")                   \
    X(FindSettingById, GET, Core, "core/setting/{}")                 \
    X(FindSystemVariableById, GET, Core, "core/systemVariable/{}")   \
    X(FindTableById, GET, Ext, "ext/table/{}")                       \
    X(FindTagsById, GET, Core, "core/node/tag/{}")                   \
    X(FindUserById, GET, Core, "core/user/{}")

#define OPS_BODY(X)                                          \
    X(BatchCommand, POST, Driver, "driver/driver/batchRun")  \
    X(PostLatest, POST, Core, "core/data/latest")            \
    X(PostQuery, POST, Core, "core/data/query")              \
    X(ReplaceSettingById, PUT, Core, "core/setting")         \
    X(SaveEvent, POST, Event, "event/event")                 \
    X(SaveFlow, POST, Flow, "flow/flow")                     \
    X(SaveFlowTask, POST, Flow, "flow/flowTask")             \
    X(SaveGateway, POST, Gateway, "gateway/gateway")         \
    X(SaveHandler, POST, Event, "event/eventHandler")        \
    X(SaveLog, POST, Core, "core/log")                       \
    X(SaveMessage, POST, Core, "core/message")               \
    X(SaveModel, POST, Core, "core/model")                   \
    X(SaveNode, POST, Core, "core/node")                     \
    X(SaveSetting, POST, Core, "core/setting")               \
    X(SaveSystemVariable, POST, Core, "core/systemVariable") \
    X(SaveTable, POST, Ext, "ext/table")                     \
    X(SaveUser, POST, Core, "core/user")                     \
    X(UpdateSettingById, PATCH, Core, "core/setting")

#define OPS_KEYBODY(X)                                                 \
    X(ChangeCommand, POST, Driver, "driver/driver/{}/command")         \
    X(ReplaceEventById, PUT, Event, "event/event/{}")                  \
    X(ReplaceFlowById, PUT, Flow, "flow/flow/{}")                      \
    X(ReplaceFlowTaskById, PUT, Flow, "flow/flowTask/{}")              \
    X(ReplaceGatewayById, PUT, Gateway, "gateway/gateway/{}")          \
    X(ReplaceHandlerById, PUT, Event, "event/eventHandler/{}")         \
    X(ReplaceLogById, PUT, Core, "core/log/{}")                        \
    X(ReplaceMessageById, PUT, Core, "core/message/{}")                \
    X(ReplaceModelById, PUT, Core, "core/model/{}")                    \
    X(ReplaceNodeById, PUT, Core, "core/node/{}")                      \
    X(ReplaceSystemVariableById, PUT, Core, "core/systemVariable/{}")  \
    X(ReplaceTableById, PUT, Ext, "ext/table/{}")                      \
    X(ReplaceUserById, PUT, Core, "core/user/{}")                      \
    X(SaveExt, POST, Ext, "ext/ext/{}")                                \
    X(SaveManyExt, POST, Ext, "ext/ext/{}/many")                       \
    X(UpdateEventById, PATCH, Event, "event/event/{}")                 \
    X(UpdateFlowById, PATCH, Flow, "flow/flow/{}")                     \
    X(UpdateFlowTaskById, PATCH, Flow, "flow/flowTask/{}")             \
    X(UpdateGatewayById, PATCH, Gateway, "gateway/gateway/{}")         \
    X(UpdateHandlerById, PATCH, Event, "event/eventHandler/{}")        \
    X(UpdateLogById, PATCH, Core, "core/log/{}")                       \
    X(UpdateMessageById, PATCH, Core, "core/message/{}")               \
    X(UpdateModelById, PATCH, Core, "core/model/{}")                   \
    X(UpdateNodeById, PATCH, Core, "core/node/{}")                     \
    X(UpdateSystemVariableById, PATCH, Core, "core/systemVariable/{}") \
    X(UpdateTableById, PATCH, Ext, "ext/table/{}")                     \
    X(UpdateUserById, PATCH, Core, "core/user/{}")

#define OPS_TQ(X)                                 \
    X(DelManyExt, DELETE, Ext, "ext/ext/many/{}") \
    X(FindExtQuery, GET, Ext, "ext/ext/{}")

#define OPS_TK(X)                               \
    X(DelExtById, DELETE, Ext, "ext/ext/{}/{}") \
    X(FindExtById, GET, Ext, "ext/ext/{}/{}")

#define OPS_TKB(X)                               \
    X(ReplaceExtById, PUT, Ext, "ext/ext/{}/{}") \
    X(UpdateExtById, PATCH, Ext, "ext/ext/{}/{}")

#define OPS_TQB(X) X(UpdateManyExt, PATCH, Ext, "ext/ext/many/{}")

#define OPS_AQ(X) X(FindWarnQuery, GET, Warning, "warning/warning")

#define OPS_KA(X)                                         \
    X(DelWarnById, DELETE, Warning, "warning/warning/{}") \
    X(FindWarnById, GET, Warning, "warning/warning/{}")

#define OPS_BA(X) X(SaveWarn, POST, Warning, "warning/warning")

#define OPS_KAB(X)                                         \
    X(ReplaceWarnById, PUT, Warning, "warning/warning/{}") \
    X(UpdateWarnById, PATCH, Warning, "warning/warning/{}")

#define OPS_ANY(X) X(DelExtAll, DELETE, Ext, "ext/ext/{}")

bool Success(int status) { return status >= 200 && status <= 204; }

// The trimmed body of an answer, as the text of a refused call.
std::string BodyText(const ResponsePtr& resp) { return resp ? std::string(strings::Trim(resp->body)) : std::string(); }

}  // namespace

// Safe for concurrent use: the token cache is guarded by mu_, the handle pool is safe for
// concurrent use, and everything else is read only.
class client final : public Client {
  public:
    client(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts)
        : cli_(std::move(cli)), cfg_(std::move(cfg)), opts_(std::move(opts)) {
        if (cfg_.Schema.empty()) cfg_.Schema = "http";
        if (cfg_.Timeout == 0) cfg_.Timeout = 60;
    }

    Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override {
        std::lock_guard lock(mu_);
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        // A cached token serves while at least 5 seconds of its validity remain.
        if (auto it = tokens_.find(project); it != tokens_.end() && it->second->ExpiresAt >= now + 5) {
            return {it->second, {}};
        }
        auto read = cli_->HGet(Context::Background(), "authToken", project);
        if (read.err) {
            if (read.err.Is(redisdb::Nil())) return {nullptr, read.err};
            return {nullptr, errors::New("token查询错误: " + read.err.Text(), read.err)};
        }
        AuthToken token;
        if (auto err = json::Unmarshal(read.value, token)) {
            return {nullptr, errors::New("token解析错误: " + err.Text(), err)};
        }
        auto stored = std::make_shared<const AuthToken>(std::move(token));
        tokens_[project] = stored;
        return {stored, {}};
    }

    // ---- transport verbs ----------------------------------------------------------

    Error Get(const Url& url, Headers& headers, Target result) override {
        return Plain(GetResp(url, headers, std::move(result)));
    }
    Error Delete(const Url& url, Headers& headers, Target result) override {
        return Plain(DeleteResp(url, headers, std::move(result)));
    }
    Error Post(const Url& url, Headers& headers, const Body& data, Target result) override {
        return Plain(PostResp(url, headers, data, std::move(result)));
    }
    Error Put(const Url& url, Headers& headers, const Body& data, Target result) override {
        return Plain(PutResp(url, headers, data, std::move(result)));
    }
    Error Patch(const Url& url, Headers& headers, const Body& data, Target result) override {
        return Plain(PatchResp(url, headers, data, std::move(result)));
    }
    Result<ResponsePtr> GetResp(const Url& url, Headers& headers, Target result) override {
        return Send(Method::GET, url, headers, nullptr, std::move(result));
    }
    Result<ResponsePtr> DeleteResp(const Url& url, Headers& headers, Target result) override {
        return Send(Method::DELETE, url, headers, nullptr, std::move(result));
    }
    Result<ResponsePtr> PostResp(const Url& url, Headers& headers, const Body& data, Target result) override {
        return Send(Method::POST, url, headers, &data, std::move(result));
    }
    Result<ResponsePtr> PutResp(const Url& url, Headers& headers, const Body& data, Target result) override {
        return Send(Method::PUT, url, headers, &data, std::move(result));
    }
    Result<ResponsePtr> PatchResp(const Url& url, Headers& headers, const Body& data, Target result) override {
        return Send(Method::PATCH, url, headers, &data, std::move(result));
    }

    // ---- operations with request code of their own -----------------------------------

    Result<int> FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                 Target result) override {
        const auto& q = query.JSON();
        if (q.err) return {400, q.err};
        Url url = UrlFor(Service::Project, "spm/project", "query=" + service::url::FormEscape(q.value));
        auto token = FindToken("baseToken");
        if (token.err)
            return {token.err.Is(redisdb::Nil()) ? 200 : 400, token.err.Is(redisdb::Nil()) ? Error() : token.err};
        // Only the platform-wide token goes with this request: no project, no default headers.
        headers["Authorization"] = AuthorizationOf(*token.value);
        auto resp = Exchange(Method::GET, url, headers, nullptr, std::move(result), timeout);
        if (resp.err) return {500, resp.err};
        if (resp.value->StatusCode == 200) return {200, {}};
        return {resp.value->StatusCode, errors::New(BodyText(resp.value))};
    }

    Result<int> FindFlowTaskById(Headers& headers, const std::string& id, Target result) override {
        Url url = UrlFor(Service::Flow, "flow/flowTask/" + id, "");
        if (auto err = ApplyHeaders(headers, false)) return {400, err};
        auto resp = Exchange(Method::GET, url, headers, nullptr, std::move(result), Timeout());
        if (resp.err) return {400, resp.err};
        int status = resp.value->StatusCode;
        if (Success(status)) return {status, {}};
        return {status, errors::New(BodyText(resp.value))};
    }

    Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                     const std::string& serviceId) override {
        // Here the default headers replace the caller's values of the same name.
        if (auto err = ApplyHeaders(headers, true)) return {{}, err};
        Url url = UrlFor(Service::Driver, fmt::format("driver/driver/{}/{}/config", driverId, serviceId), "");
        auto resp = Exchange(Method::GET, url, headers, nullptr, {}, Timeout());
        if (resp.err) return {{}, resp.err};
        if (resp.value->StatusCode == 200) return {resp.value->body, {}};
        return {{}, errors::New(fmt::format("请求状态:{},响应:{}", resp.value->StatusCode, BodyText(resp.value)))};
    }

    Result<ResponsePtr> DataSourceProxy(Headers& headers, const std::string& opName, const Body& data) override {
        Url url = UrlFor(Service::DataSource, "/ds/p/" + opName, "");
        if (auto err = ApplyHeaders(headers, false)) return {nullptr, err};
        // A data-source operation may run long: no overall time-out.
        auto resp = Exchange(Method::POST, url, headers, &data, {}, std::chrono::nanoseconds(0));
        if (resp.err) return {nullptr, resp.err};
        if (resp.value->StatusCode < 400) return {resp.value, {}};
        return {nullptr, errors::Plain(BodyText(resp.value))};
    }

    // ---- operations that form a URL and call a verb -----------------------------------

#define DEFINE_QUERY(name, m, s, p)                                                  \
    Error name(Headers& headers, const Query& query, Target result) override {       \
        return Call(Method::m, Service::s, p, {}, &query, nullptr, headers, result); \
    }
#define DEFINE_KEY(name, m, s, p)                                                                      \
    Error name(Headers& headers, const std::string& id, Target result) override {                      \
        return Call(Method::m, Service::s, fmt::format(p, id), {}, nullptr, nullptr, headers, result); \
    }
#define DEFINE_BODY(name, m, s, p)                                                  \
    Error name(Headers& headers, const Body& data, Target result) override {        \
        return Call(Method::m, Service::s, p, {}, nullptr, &data, headers, result); \
    }
#define DEFINE_KEYBODY(name, m, s, p)                                                                \
    Error name(Headers& headers, const std::string& id, const Body& data, Target result) override {  \
        return Call(Method::m, Service::s, fmt::format(p, id), {}, nullptr, &data, headers, result); \
    }
#define DEFINE_TQ(name, m, s, p)                                                                             \
    Error name(Headers& headers, const std::string& tableName, const Query& query, Target result) override { \
        return Call(Method::m, Service::s, fmt::format(p, tableName), {}, &query, nullptr, headers, result); \
    }
#define DEFINE_TK(name, m, s, p)                                                                                  \
    Error name(Headers& headers, const std::string& tableName, const std::string& id, Target result) override {   \
        return Call(Method::m, Service::s, fmt::format(p, tableName, id), {}, nullptr, nullptr, headers, result); \
    }
#define DEFINE_TKB(name, m, s, p)                                                                                      \
    Error name(Headers& headers, const std::string& tableName, const std::string& id, const Body& data, Target result) \
        override {                                                                                                     \
        return Call(Method::m, Service::s, fmt::format(p, tableName, id), {}, nullptr, &data, headers, result);        \
    }
#define DEFINE_TQB(name, m, s, p)                                                                                   \
    Error name(Headers& headers, const std::string& tableName, const Query& query, const Body& data, Target result) \
        override {                                                                                                  \
        return Call(Method::m, Service::s, fmt::format(p, tableName), {}, &query, &data, headers, result);          \
    }
#define DEFINE_AQ(name, m, s, p)                                                             \
    Error name(Headers& headers, bool archive, const Query& query, Target result) override { \
        return Call(Method::m, Service::s, p, archive, &query, nullptr, headers, result);    \
    }
#define DEFINE_KA(name, m, s, p)                                                                            \
    Error name(Headers& headers, const std::string& id, bool archive, Target result) override {             \
        return Call(Method::m, Service::s, fmt::format(p, id), archive, nullptr, nullptr, headers, result); \
    }
#define DEFINE_BA(name, m, s, p)                                                           \
    Error name(Headers& headers, const Body& data, bool archive, Target result) override { \
        return Call(Method::m, Service::s, p, archive, nullptr, &data, headers, result);   \
    }
#define DEFINE_KAB(name, m, s, p)                                                                                 \
    Error name(Headers& headers, const std::string& id, bool archive, const Body& data, Target result) override { \
        return Call(Method::m, Service::s, fmt::format(p, id), archive, nullptr, &data, headers, result);         \
    }
#define DEFINE_ANY(name, m, s, p)                                                                                  \
    Error name(Headers& headers, const PathText& tableName, Target result) override {                              \
        return Call(Method::m, Service::s, fmt::format(p, tableName.text), {}, nullptr, nullptr, headers, result); \
    }

    OPS_QUERY(DEFINE_QUERY)
    OPS_KEY(DEFINE_KEY)
    OPS_BODY(DEFINE_BODY)
    OPS_KEYBODY(DEFINE_KEYBODY)
    OPS_TQ(DEFINE_TQ)
    OPS_TK(DEFINE_TK)
    OPS_TKB(DEFINE_TKB)
    OPS_TQB(DEFINE_TQB)
    OPS_AQ(DEFINE_AQ)
    OPS_KA(DEFINE_KA)
    OPS_BA(DEFINE_BA)
    OPS_KAB(DEFINE_KAB)
    OPS_ANY(DEFINE_ANY)

  private:
    std::chrono::nanoseconds Timeout() const { return timex::Seconds(cfg_.Timeout); }

    Url UrlFor(Service s, std::string path, std::string query) const {
        return Url{cfg_.Schema, cfg_.Host.empty() ? DefaultHost(s) : cfg_.Host, std::move(path), std::move(query)};
    }

    static std::string AuthorizationOf(const AuthToken& t) { return fmt::format("{} {}", t.TokenType, t.AccessToken); }

    // The header steps: the project (default "default"), its token, the default headers
    // (where the caller set none, or over the caller's values) and "Authorization".
    Error ApplyHeaders(Headers& headers, bool defaults_override) {
        auto project = headers.try_emplace("x-request-project", "default").first->second;
        auto token = FindToken(project);
        if (token.err) return token.err;
        for (const auto& [k, v] : kDefaultHeaders) {
            if (defaults_override) {
                headers[k] = v;
            } else {
                headers.try_emplace(k, v);
            }
        }
        headers["Authorization"] = AuthorizationOf(*token.value);
        return {};
    }

    Result<ResponsePtr> Exchange(Method m, const Url& url, const Headers& headers, const Body* body, Target result,
                                 std::chrono::nanoseconds timeout) {
        api::Exchange ex{MethodName(m), url.String(), &headers, body, std::move(result), timeout, opts_.connect_to};
        ex.max_answer = kMaxAnswerBytes;
        return Perform(handles_, ex);
    }

    Result<ResponsePtr> Send(Method m, const Url& url, Headers& headers, const Body* body, Target result) {
        if (auto err = ApplyHeaders(headers, false)) return {nullptr, err};
        return Exchange(m, url, headers, body, std::move(result), Timeout());
    }

    static Error Plain(const Result<ResponsePtr>& r) {
        if (r.err) return r.err;
        if (Success(r.value->StatusCode)) return {};
        return errors::New(BodyText(r.value));
    }

    Error Call(Method m, Service s, std::string path, std::optional<bool> archive, const Query* query, const Body* body,
               Headers& headers, Target result) {
        // URL parameters in the byte order of their names: "archive", then "query".
        std::string params;
        if (archive) params = *archive ? "archive=true" : "archive=false";
        if (query != nullptr) {
            const auto& q = query->JSON();
            if (q.err) return q.err;
            params += (params.empty() ? "query=" : "&query=") + service::url::FormEscape(q.value);
        }
        Url url = UrlFor(s, std::move(path), std::move(params));
        auto resp = Send(m, url, headers, body, std::move(result));
        return Plain(resp);
    }

    inline static const Headers kDefaultHeaders{{"Content-Type", "application/json"}, {"Request-Type", "service"}};

    std::mutex mu_;  // guards tokens_ for the whole lookup, the Redis read included
    std::shared_ptr<redisdb::Client> cli_;
    Config cfg_;
    ClientOptions opts_;
    std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;
    // The handles of the exchanges. None is kept between exchanges: each exchange makes a new
    // handle and so a new connection, which its redirects may share.
    curlx::HandlePool handles_{0};
};

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
    return NewClientWithOptions(std::move(cli), std::move(cfg), {});
}

std::shared_ptr<Client> NewClientWithOptions(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions opts) {
    return std::make_shared<client>(std::move(cli), std::move(cfg), std::move(opts));
}

}  // namespace service::api
