/*
 * ExecutorClient turns each Client operation into the command its cmd builder makes, sends it
 * through the shared Executor and reads the reply with the matching typed reader of Reply.
 * SingleNode is the one-server Executor: every call goes through Exchange, which takes a
 * connection from one Pool and sends again only on network failures that are not time-outs.
 * Transactional pipelines are wrapped into MULTI ... EXEC before sending and unwrapped afterwards.
 * An address that failed to parse is kept, no pool is made, and every exchange returns that error.
 */
#include "service/init/redisdb/redis_client.h"

namespace service::redisdb {
namespace {

// The result of one command read the way its operation reads it.
template <class T>
Result<T> Read(Result<Reply> reply, Result<T> (Reply::*read)() const) {
    // A failed exchange gives a default T with the error; the reader never runs on the empty
    // reply.
    if (reply.err) return {T{}, reply.err};
    return (reply.value.*read)();
}

}  // namespace

Result<int64_t> ExecutorClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
    return Read(Client_->Do(ctx, cmd::Del(keys)), &Reply::Int);
}

Result<int64_t> ExecutorClient::Exists(const Context& ctx, const std::vector<std::string>& keys) {
    return Read(Client_->Do(ctx, cmd::Exists(keys)), &Reply::Int);
}

Result<std::string> ExecutorClient::Get(const Context& ctx, const std::string& key) {
    return Read(Client_->Do(ctx, cmd::Get(key)), &Reply::Text);
}

Result<int64_t> ExecutorClient::HDel(const Context& ctx, const std::string& key,
                                     const std::vector<std::string>& fields) {
    return Read(Client_->Do(ctx, cmd::HDel(key, fields)), &Reply::Int);
}

Result<std::string> ExecutorClient::HGet(const Context& ctx, const std::string& key, const std::string& field) {
    return Read(Client_->Do(ctx, cmd::HGet(key, field)), &Reply::Text);
}

Result<std::map<std::string, std::string>> ExecutorClient::HGetAll(const Context& ctx, const std::string& key) {
    return Read(Client_->Do(ctx, cmd::HGetAll(key)), &Reply::Map);
}

Result<std::vector<std::optional<std::string>>> ExecutorClient::HMGet(const Context& ctx, const std::string& key,
                                                                      const std::vector<std::string>& fields) {
    return Read(Client_->Do(ctx, cmd::HMGet(key, fields)), &Reply::OptionalTexts);
}

Result<bool> ExecutorClient::HMSet(const Context& ctx, const std::string& key,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    return Read(Client_->Do(ctx, cmd::HMSet(key, values)), &Reply::Bool);
}

Result<int64_t> ExecutorClient::HSet(const Context& ctx, const std::string& key,
                                     const std::vector<std::pair<std::string, std::string>>& values) {
    return Read(Client_->Do(ctx, cmd::HSet(key, values)), &Reply::Int);
}

Result<bool> ExecutorClient::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                                    const std::string& value) {
    return Read(Client_->Do(ctx, cmd::HSetNX(key, field, value)), &Reply::Bool);
}

// The pipeline shares the executor with this client; false makes Exec send a plain pipeline.
std::unique_ptr<Pipeliner> ExecutorClient::Pipeline() { return std::make_unique<Pipeliner>(Client_, false); }

Result<std::string> ExecutorClient::Set(const Context& ctx, const std::string& key, const std::string& value,
                                        std::chrono::nanoseconds expiration) {
    return Read(Client_->Do(ctx, cmd::Set(key, value, expiration)), &Reply::Text);
}

Result<bool> ExecutorClient::SetNX(const Context& ctx, const std::string& key, const std::string& value,
                                   std::chrono::nanoseconds expiration) {
    return Read(Client_->Do(ctx, cmd::SetNX(key, value, expiration)), &Reply::Bool);
}

// true makes Exec run the queued commands as one MULTI ... EXEC transaction.
std::unique_ptr<Pipeliner> ExecutorClient::TxPipeline() { return std::make_unique<Pipeliner>(Client_, true); }

// With a bad address pool_ stays null; Exchange and Close test address_err_ first, so it is never
// used.
SingleNode::SingleNode(Result<Address> address, Options options) : address_err_(address.err) {
    if (!address.err) pool_ = std::make_unique<Pool>(std::move(address.value), std::move(options));
}

Result<std::vector<Reply>> SingleNode::Exchange(const Context& ctx, const std::vector<Command>& commands) {
    if (address_err_) return {{}, address_err_};
    Result<std::vector<Reply>> result;
    // Attempt 0 is the first send, so with kMaxRetries of 3 a command is sent at most four times,
    // with RetryBackoff(1), (2) and (3) before the retries. The same ctx is passed on, so retries
    // run within what is left of the caller's deadline, and a context that ends during a back-off
    // ends the call with its error.
    for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
        if (attempt > 0 && ctx.WaitDone(RetryBackoff(attempt))) return {{}, ContextError(ctx)};
        result = pool_->Exchange(ctx, commands);
        // Only failures on the way to the server are worth another try; a time-out is not
        // (the command may still run), nor is anything the server answered.
        if (!IsNetError(result.err) || IsTimeout(result.err)) break;
    }
    // After the last attempt this holds the last failure.
    return result;
}

Result<Reply> SingleNode::Do(const Context& ctx, const Command& command) {
    auto [replies, err] = Exchange(ctx, {command});
    if (err) return {{}, err};
    // A successful exchange of one command yields one reply, so index 0 exists.
    return {std::move(replies[0]), {}};
}

Result<std::vector<Reply>> SingleNode::DoPipeline(const Context& ctx, const std::vector<Command>& commands, bool tx) {
    // An empty pipeline sends nothing and succeeds with no replies.
    if (commands.empty()) return {{}, {}};
    if (!tx) {
        auto result = Exchange(ctx, commands);
        // Each reply keeps its own outcome; err reports the first error reply, so callers see a
        // failure without scanning.
        if (!result.err) result.err = FirstError(result.value);
        return result;
    }
    // UnwrapTransaction turns the MULTI, QUEUED and EXEC replies into commands.size() replies.
    auto [replies, err] = Exchange(ctx, WrapTransaction(commands));
    if (err) return {{}, err};
    auto result = UnwrapTransaction(std::move(replies), commands.size());
    if (!result.err) result.err = FirstError(result.value);
    return result;
}

Error SingleNode::Ping(const Context& ctx) {
    auto [reply, err] = Do(ctx, Command{{"PING"}});
    // A failed exchange wins; otherwise an error reply from the server becomes the result.
    return err ? err : reply.Err();
}

Error SingleNode::Close() {
    // With no pool there is nothing to close, so every call succeeds.
    if (address_err_) return {};
    return pool_->Close();
}

}  // namespace service::redisdb
