/*
 * Declares the abstract platform client and its factory. Most operations turn their arguments into
 * a service path and query, then hand the request to one of the five verbs: Get, Post, Put, Patch
 * or Delete. A Query travels as JSON in the "query" parameter, and ids become path segments. The
 * *Resp twins of the verbs return the raw response instead of judging its status. Tokens are read
 * per project from Redis and kept in the instance while at least 5 seconds of validity remain. A
 * failed lookup, or a query or body that cannot be encoded, ends the call before anything is sent.
 */
#pragma once
// The platform REST client: one instance per process, safe for concurrent use. Every
// operation but FindToken and the ten verbs takes the caller's header map first and
// writes into it the project ("x-request-project", "default" when absent), the default
// headers the caller did not set and "Authorization" with that project's service token.

#include <chrono>
#include <memory>
#include <string>

#include "service/api/config.h"
#include "service/api/types.h"
#include "service/api/url.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"

namespace service::api {

// Operations in the byte order of their names.
class Client {
  public:
    virtual ~Client() = default;

    // POSTs the body to driver/driver/batchRun on the driver service, which has a default host of
    // its own when Config names none.
    virtual Error BatchCommand(Headers& headers, const Body& data, Target result) = 0;
    // POSTs the body to driver/driver/<id>/command.
    virtual Error ChangeCommand(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    // POSTs the body to ds/p/<opName> on the data-source service with no overall time-out, so the
    // configured one does not cut it short. An answer below 400, even 399, comes back as the
    // response. An answer of 400 gives an empty value and the trimmed body as the error, with any
    // percent sign kept literally.
    virtual Result<ResponsePtr> DataSourceProxy(Headers& headers, const std::string& opName, const Body& data) = 0;
    virtual Error DelEventById(Headers& headers, const std::string& id, Target result) = 0;
    // The table name is a PathText, so any value with a text form becomes the segment: an Error
    // gives its text ("/ext/ext/t-err"), an int its digits ("/ext/ext/17").
    virtual Error DelExtAll(Headers& headers, const PathText& tableName, Target result) = 0;
    virtual Error DelExtById(Headers& headers, const std::string& tableName, const std::string& id, Target result) = 0;
    virtual Error DelFlowById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelFlowTaskById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelGatewayById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelHandlerById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelLogById(Headers& headers, const std::string& id, Target result) = 0;
    // Sends DELETE to ext/ext/many/<table> with the query encoded in the URL; here "many" comes
    // before the table, while SaveManyExt puts it after.
    virtual Error DelManyExt(Headers& headers, const std::string& tableName, const Query& query, Target result) = 0;
    virtual Error DelMessageById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelModelById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelNodeById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelSettingById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelSystemVariableById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelTableById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error DelUserById(Headers& headers, const std::string& id, Target result) = 0;
    // The archive flag travels as archive=true or archive=false in the query string, ahead of any
    // query parameter, as on the other warning operations.
    virtual Error DelWarnById(Headers& headers, const std::string& id, bool archive, Target result) = 0;
    virtual Error Delete(const Url& url, Headers& headers, Target result) = 0;
    // Returns the response even on an error status. A refused connection gives both an error and a
    // response whose StatusCode is 0. An answer that fails to decode gives an error beside the
    // response.
    virtual Result<ResponsePtr> DeleteResp(const Url& url, Headers& headers, Target result) = 0;
    // Returns the body exactly as received, without trimming. Content-Type is set to
    // application/json in the caller's map and on the wire, overwriting what the caller put there.
    // A 204 answer is an error naming the status, with an empty value.
    virtual Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                             const std::string& serviceId) = 0;
    virtual Error FindDepartmentById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindEventById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindEventQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindExtById(Headers& headers, const std::string& tableName, const std::string& id, Target result) = 0;
    virtual Error FindExtQuery(Headers& headers, const std::string& tableName, const Query& query, Target result) = 0;
    virtual Error FindFlowById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindFlowQuery(Headers& headers, const Query& query, Target result) = 0;
    // Returns the HTTP status as its value: 201 comes without an error, and 404 gives the trimmed
    // body as the error. A refused connection or a failed token lookup reports 400.
    virtual Result<int> FindFlowTaskById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindFlowTaskQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindGatewayById(Headers& headers, const std::string& id, Target result) = 0;
    // The type name is the last segment of gateway/gateway/type/<typeName>.
    virtual Error FindGatewayByType(Headers& headers, const std::string& typeName, Target result) = 0;
    virtual Error FindGatewayQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindHandlerById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindHandlerQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindLogById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindLogQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindMessageById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindMessageQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindModelById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindModelQuery(Headers& headers, const Query& query, Target result) = 0;
    // Uses core/node/_id/<id>; the other node operations use core/node/<id>. In the id, "?", "#",
    // space and "%" are escaped, while "/" and dot segments pass unchanged. 200, 201 and 204
    // succeed. A 206 fails with the trimmed body as its text yet still fills the target. 404 and
    // 500 leave the target alone. text/plain is accepted but not decoded.
    virtual Error FindNodeById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindNodeQuery(Headers& headers, const Query& query, Target result) = 0;
    // Lists projects from spm/project under the caller's time-out, with the "baseToken" record and
    // no project or default headers; only Authorization is written into the map. The value is a
    // status: the server's own, or 500 for a transport, size or decode failure. An unencodable
    // query or a failed Redis read gives 400. A missing baseToken gives 200 with nothing sent.
    // Only 200 comes without an error.
    virtual Result<int> FindProjectQuery(Headers& headers, std::chrono::nanoseconds timeout, const Query& query,
                                         Target result) = 0;
    virtual Error FindSettingById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindSettingQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindSystemVariableById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindSystemVariableQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindTableById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindTableQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindTagsById(Headers& headers, const std::string& id, Target result) = 0;
    // Takes a project name, not a header map, and writes no headers.
    virtual Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;
    virtual Error FindUserById(Headers& headers, const std::string& id, Target result) = 0;
    virtual Error FindUserQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Error FindWarnById(Headers& headers, const std::string& id, bool archive, Target result) = 0;
    // Sends archive before query: archive=false&query=....
    virtual Error FindWarnQuery(Headers& headers, bool archive, const Query& query, Target result) = 0;
    virtual Error Get(const Url& url, Headers& headers, Target result) = 0;
    // GetLatest and GetQuery read core/data/latest and core/data/query with the query in the URL;
    // PostLatest and PostQuery send it as the body to the same paths.
    virtual Error GetLatest(Headers& headers, const Query& query, Target result) = 0;
    virtual Error GetQuery(Headers& headers, const Query& query, Target result) = 0;
    virtual Result<ResponsePtr> GetResp(const Url& url, Headers& headers, Target result) = 0;
    virtual Error Patch(const Url& url, Headers& headers, const Body& data, Target result) = 0;
    virtual Result<ResponsePtr> PatchResp(const Url& url, Headers& headers, const Body& data, Target result) = 0;
    virtual Error Post(const Url& url, Headers& headers, const Body& data, Target result) = 0;
    virtual Error PostLatest(Headers& headers, const Body& query, Target result) = 0;
    virtual Error PostQuery(Headers& headers, const Body& query, Target result) = 0;
    virtual Result<ResponsePtr> PostResp(const Url& url, Headers& headers, const Body& data, Target result) = 0;
    virtual Error Put(const Url& url, Headers& headers, const Body& data, Target result) = 0;
    virtual Result<ResponsePtr> PutResp(const Url& url, Headers& headers, const Body& data, Target result) = 0;
    virtual Error ReplaceEventById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceExtById(Headers& headers, const std::string& tableName, const std::string& id,
                                 const Body& data, Target result) = 0;
    virtual Error ReplaceFlowById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceFlowTaskById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceGatewayById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceHandlerById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceLogById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceMessageById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceModelById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceNodeById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    // Takes no id: the body is PUT to core/setting itself, just as UpdateSettingById PATCHes
    // core/setting.
    virtual Error ReplaceSettingById(Headers& headers, const Body& data, Target result) = 0;
    virtual Error ReplaceSystemVariableById(Headers& headers, const std::string& id, const Body& data,
                                            Target result) = 0;
    virtual Error ReplaceTableById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceUserById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error ReplaceWarnById(Headers& headers, const std::string& id, bool archive, const Body& data,
                                  Target result) = 0;
    virtual Error SaveEvent(Headers& headers, const Body& data, Target result) = 0;
    // POSTs to ext/ext/<table>; SaveManyExt POSTs to ext/ext/<table>/many.
    virtual Error SaveExt(Headers& headers, const std::string& tableName, const Body& data, Target result) = 0;
    virtual Error SaveFlow(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveFlowTask(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveGateway(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveHandler(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveLog(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveManyExt(Headers& headers, const std::string& tableName, const Body& data, Target result) = 0;
    virtual Error SaveMessage(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveModel(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveNode(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveSetting(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveSystemVariable(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveTable(Headers& headers, const Body& data, Target result) = 0;
    virtual Error SaveUser(Headers& headers, const Body& data, Target result) = 0;
    // Here the archive flag comes after the body, while the other warning operations take it
    // before.
    virtual Error SaveWarn(Headers& headers, const Body& data, bool archive, Target result) = 0;
    virtual Error UpdateEventById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateExtById(Headers& headers, const std::string& tableName, const std::string& id, const Body& data,
                                Target result) = 0;
    virtual Error UpdateFlowById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateFlowTaskById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateGatewayById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateHandlerById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateLogById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    // PATCHes ext/ext/many/<table>, with the query in the URL and the body as the change.
    virtual Error UpdateManyExt(Headers& headers, const std::string& tableName, const Query& query, const Body& data,
                                Target result) = 0;
    virtual Error UpdateMessageById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateModelById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateNodeById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateSettingById(Headers& headers, const Body& data, Target result) = 0;
    virtual Error UpdateSystemVariableById(Headers& headers, const std::string& id, const Body& data,
                                           Target result) = 0;
    virtual Error UpdateTableById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateUserById(Headers& headers, const std::string& id, const Body& data, Target result) = 0;
    virtual Error UpdateWarnById(Headers& headers, const std::string& id, bool archive, const Body& data,
                                 Target result) = 0;
};

// Makes the client: an empty Schema becomes "http", a Timeout of 0 becomes 60 seconds.
// Sends nothing; tokens are read from the Redis hash "authToken" when first needed.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace service::api
