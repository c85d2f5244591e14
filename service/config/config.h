#pragma once
// Configuration sections: one plain record per connection or feature. A service embeds
// them by value in its own configuration record and hands each to its connector. Fields
// are matched to file keys without regard to case and printed under their own names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace service::config {

// A list that the file may leave out (printed as null) or give empty (printed as []).
using List = std::optional<std::vector<std::string>>;

// The target of a log hook.
struct LogHook {
    std::string value;
    bool IsGorm() const { return value == "gorm"; }
    bool IsMongo() const { return value == "mongo"; }
};

struct Log {
    int64_t Level = 0;
    std::string Format;
    std::string Output;
    std::string OutputFile;
    int64_t MaxAge = 0;        // minutes
    int64_t RotationTime = 0;  // minutes
    int64_t RotationSize = 0;  // bytes
    uint64_t RotationCount = 0;
    bool EnableHook = false;
    List HookLevels;
    std::string Hook;  // a LogHook's text
    int64_t HookMaxThread = 0;
    int64_t HookMaxBuffer = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Level", s.Level);
        v("Format", s.Format);
        v("Output", s.Output);
        v("OutputFile", s.OutputFile);
        v("MaxAge", s.MaxAge);
        v("RotationTime", s.RotationTime);
        v("RotationSize", s.RotationSize);
        v("RotationCount", s.RotationCount);
        v("EnableHook", s.EnableHook);
        v("HookLevels", s.HookLevels);
        v("Hook", s.Hook);
        v("HookMaxThread", s.HookMaxThread);
        v("HookMaxBuffer", s.HookMaxBuffer);
    }
};

struct Redis {
    std::string Type;
    List Addrs;
    std::string Password;
    int64_t PoolSize = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Type", s.Type);
        v("Addrs", s.Addrs);
        v("Password", s.Password);
        v("PoolSize", s.PoolSize);
    }
};

struct Mongo {
    std::string Addr;  // connection URI
    std::string DBName;
    uint64_t PoolSize = 0;
    uint16_t HeartbeatInterval = 0;  // seconds
    uint16_t MaxConnIdleTime = 0;    // seconds

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Addr", s.Addr);
        v("DBName", s.DBName);
        v("PoolSize", s.PoolSize);
        v("HeartbeatInterval", s.HeartbeatInterval);
        v("MaxConnIdleTime", s.MaxConnIdleTime);
    }
};

struct Influx {
    std::string Protocol;
    std::string Addr;
    std::string Username;
    std::string Password;
    std::optional<int64_t> Timeout;  // seconds per request; absent or 0: none

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Protocol", s.Protocol);
        v("Addr", s.Addr);
        v("Username", s.Username);
        v("Password", s.Password);
        v("Timeout", s.Timeout);
    }
};

struct Influx2 {
    std::string Addr;
    std::string Token;
    std::string Org;
    std::string Bucket;
    std::string Username;
    std::string Password;
    std::optional<uint64_t> Timeout;  // seconds
    std::optional<bool> UseGZip;
    std::optional<uint64_t> LogLevel;
    std::optional<uint64_t> MaxRetries;
    std::optional<uint64_t> MaxIdleConns;
    std::optional<uint64_t> MaxIdleConnsPerHost;
    std::optional<uint64_t> IdleConnTimeout;      // seconds
    std::optional<uint64_t> DialTimeout;          // seconds
    std::optional<uint64_t> TLSHandshakeTimeout;  // seconds

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Addr", s.Addr);
        v("Token", s.Token);
        v("Org", s.Org);
        v("Bucket", s.Bucket);
        v("Username", s.Username);
        v("Password", s.Password);
        v("Timeout", s.Timeout);
        v("UseGZip", s.UseGZip);
        v("LogLevel", s.LogLevel);
        v("MaxRetries", s.MaxRetries);
        v("MaxIdleConns", s.MaxIdleConns);
        v("MaxIdleConnsPerHost", s.MaxIdleConnsPerHost);
        v("IdleConnTimeout", s.IdleConnTimeout);
        v("DialTimeout", s.DialTimeout);
        v("TLSHandshakeTimeout", s.TLSHandshakeTimeout);
    }
};

struct Taos {
    std::string Addr;  // data source text
    int64_t MaxConn = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Addr", s.Addr);
        v("MaxConn", s.MaxConn);
    }
};

struct TSDB {
    std::string DBType;
    std::string DBName;
    int64_t Timeout = 0;
    config::Influx Influx;
    config::Influx2 Influx2;
    config::Taos Taos;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("DBType", s.DBType);
        v("DBName", s.DBName);
        v("Timeout", s.Timeout);
        v("Influx", s.Influx);
        v("Influx2", s.Influx2);
        v("Taos", s.Taos);
    }
};

struct MQ {
    std::string MQType;
    std::string TopicPrefix;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("MQType", s.MQType);
        v("TopicPrefix", s.TopicPrefix);
    }
};

struct MQTT {
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;

    // The broker address "tcp://%s:%d".
    std::string DNS() const;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("Username", s.Username);
        v("Password", s.Password);
    }
};

struct RabbitMQ {
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;
    std::string VHost;
    std::string Exchange;
    std::string Queue;

    // The broker address "amqp://%s:%s@%s:%d/%s" (user, password, host, port, vhost), unescaped.
    std::string DNS() const;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("Username", s.Username);
        v("Password", s.Password);
        v("VHost", s.VHost);
        v("Exchange", s.Exchange);
        v("Queue", s.Queue);
    }
};

struct HTTP {
    std::string Host;
    int64_t Port = 0;
    std::string CertFile;
    std::string KeyFile;
    int64_t ShutdownTimeout = 0;
    int64_t MaxContentLength = 0;
    int64_t MaxLoggerLength = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("CertFile", s.CertFile);
        v("KeyFile", s.KeyFile);
        v("ShutdownTimeout", s.ShutdownTimeout);
        v("MaxContentLength", s.MaxContentLength);
        v("MaxLoggerLength", s.MaxLoggerLength);
    }
};

struct CORS {
    bool Enable = false;
    List AllowOrigins;
    List AllowMethods;
    List AllowHeaders;
    bool AllowCredentials = false;
    int64_t MaxAge = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Enable", s.Enable);
        v("AllowOrigins", s.AllowOrigins);
        v("AllowMethods", s.AllowMethods);
        v("AllowHeaders", s.AllowHeaders);
        v("AllowCredentials", s.AllowCredentials);
        v("MaxAge", s.MaxAge);
    }
};

struct GZIP {
    bool Enable = false;
    List ExcludedExtentions;
    List ExcludedPaths;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Enable", s.Enable);
        v("ExcludedExtentions", s.ExcludedExtentions);
        v("ExcludedPaths", s.ExcludedPaths);
    }
};

}  // namespace service::config
