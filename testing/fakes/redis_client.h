#pragma once
// A Redis client in memory for the REST client's tests: the token hash ("authToken") that
// HGet reads, with a count of reads and an error to answer with. Every other operation fails,
// as the REST client does not use it.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"

namespace testsupport {

class FakeRedis : public service::redisdb::Client {
  public:
    using Context = service::Context;
    template <class T>
    using Result = service::Result<T>;

    std::map<std::string, std::string> fields;
    service::Error fail;  // returned by HGet when set
    int reads = 0;

    Result<std::string> HGet(const Context&, const std::string& key, const std::string& field) override {
        ++reads;
        if (fail) return {{}, fail};
        auto it = fields.find(field);
        if (key != "authToken" || it == fields.end()) return {{}, service::redisdb::Nil()};
        return {it->second, {}};
    }

    // Puts a project's token into the hash: its type, expiry (Unix seconds) and access text as JSON.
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
    std::unique_ptr<service::redisdb::Pipeliner> Pipeline() override { std::abort(); }  // not used by the REST client
    Result<std::string> Set(const Context&, const std::string&, const std::string&, std::chrono::nanoseconds) override {
        return Unused<std::string>();
    }
    Result<bool> SetNX(const Context&, const std::string&, const std::string&, std::chrono::nanoseconds) override {
        return Unused<bool>();
    }
    std::unique_ptr<service::redisdb::Pipeliner> TxPipeline() override { std::abort(); }

  private:
    template <class T>
    static Result<T> Unused() {
        return {{}, service::errors::Plain("not used by the REST client")};
    }
};

}  // namespace testsupport
