/*
 * Plain configuration records, one per connection or feature, each listing its fields once in a
 * static Fields template. Fields takes the record as S, const or not, and a visitor V. It calls v
 * with each field's name, a reference to the member and, for secrets, a mark from secret.h, so one
 * list serves every visitor. Nested sections are passed to v as whole records. A visitor that
 * handles records by calling their Fields therefore descends through Config into TSDB, Gorm and
 * the other sections.
 */
#pragma once
// Configuration sections: one plain record per connection or feature. A service embeds
// them by value in its own configuration record and hands each to its connector. Fields
// are matched to file keys without regard to case and printed under their own names; a
// field whose value is a secret carries its mark (secret.h) in the field list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/config/secret.h"

namespace service::config {

// A list that the file may leave out (printed as null) or give empty (printed as []).
using List = std::optional<std::vector<std::string>>;

// The target of a log hook.
struct LogHook {
    std::string value;
    // Exact comparisons, so "Gorm" or " mongo" match neither test.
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
    // HookLevels stays nullopt when the file leaves it out and becomes an empty list when given as
    // []; List keeps the two apart.
    List HookLevels;
    // Plain text here; wrapping it in a LogHook gives IsGorm and IsMongo.
    std::string Hook;  // a LogHook's text
    int64_t HookMaxThread = 0;
    int64_t HookMaxBuffer = 0;

    // Called with Log or const Log. The calls run in declaration order, and visitors see fields in
    // that order.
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
    // Redis PoolSize is signed while Mongo's is unsigned, so only this one can hold a negative
    // value.
    int64_t PoolSize = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Type", s.Type);
        v("Addrs", s.Addrs);
        v("Password", s.Password, kSecret);
        v("PoolSize", s.PoolSize);
    }
};

struct Mongo {
    std::string Addr;  // connection URI
    std::string DBName;
    uint64_t PoolSize = 0;
    // uint16_t holds at most 65535 seconds, about 18 hours.
    uint16_t HeartbeatInterval = 0;  // seconds
    uint16_t MaxConnIdleTime = 0;    // seconds

    template <class S, class V>
    static void Fields(S& s, V& v) {
        // Addr holds the whole connection URI and is marked kSecretInMongoAddress, not kSecret.
        // Influx and Influx2 mark Addr kSecretInHTTPAddress, and Taos marks it
        // kSecretInDataSource.
        v("Addr", s.Addr, kSecretInMongoAddress);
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
        v("Addr", s.Addr, kSecretInHTTPAddress);
        v("Username", s.Username);
        v("Password", s.Password, kSecret);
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
    // Every tuning field is optional, so an absent key stays nullopt and can be told apart from an
    // explicit 0 or false.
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
        v("Addr", s.Addr, kSecretInHTTPAddress);
        v("Token", s.Token, kSecret);
        v("Org", s.Org);
        v("Bucket", s.Bucket);
        v("Username", s.Username);
        v("Password", s.Password, kSecret);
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
        v("Addr", s.Addr, kSecretInDataSource);
        v("MaxConn", s.MaxConn);
    }
};

// Embeds one section per backend by value. All three are present in every record, whatever DBType
// holds, and each is visited as a nested record.
struct TSDB {
    std::string DBType;
    std::string DBName;
    int64_t Timeout = 0;
    config::Influx Influx;
    // Influx and Influx2 are separate record types. Influx2 adds Token, Org, Bucket and connection
    // tuning fields.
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
        v("Password", s.Password, kSecret);
    }
};

struct RabbitMQ {
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;
    std::string VHost;
    // Exchange and Queue are not part of the address.
    std::string Exchange;
    std::string Queue;

    // The broker address "amqp://%s:%s@%s:%d/%s" (user, password, host, port, vhost), unescaped.
    std::string DNS() const;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("Username", s.Username);
        v("Password", s.Password, kSecret);
        v("VHost", s.VHost);
        v("Exchange", s.Exchange);
        v("Queue", s.Queue);
    }
};

struct HTTP {
    std::string Host;
    int64_t Port = 0;
    // CertFile and KeyFile are paths and are visited without a secret mark.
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
    // Keys are spelled as the names here, "ExcludedExtentions" and "UseSSl" included. Matching
    // ignores only letter case, so a file must use these spellings.
    List ExcludedExtentions;
    List ExcludedPaths;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Enable", s.Enable);
        v("ExcludedExtentions", s.ExcludedExtentions);
        v("ExcludedPaths", s.ExcludedPaths);
    }
};

// ---- sections that only the library declares ----------------------------------------

struct Root {
    std::string UserName;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("UserName", s.UserName);
    }
};

struct JWTAuth {
    bool Enable = false;
    std::string SigningMethod;
    std::string SigningKey;
    int64_t Expired = 0;
    std::string Store;
    std::string FilePath;
    // JWTAuth, Captcha and RateLimiter each hold their own RedisDB number; the Redis section has
    // none.
    int64_t RedisDB = 0;
    std::string RedisPrefix;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Enable", s.Enable);
        v("SigningMethod", s.SigningMethod);
        v("SigningKey", s.SigningKey, kSecret);
        v("Expired", s.Expired);
        v("Store", s.Store);
        v("FilePath", s.FilePath);
        v("RedisDB", s.RedisDB);
        v("RedisPrefix", s.RedisPrefix);
    }
};

struct Captcha {
    std::string Store;
    int64_t Length = 0;
    int64_t Width = 0;
    int64_t Height = 0;
    int64_t RedisDB = 0;
    std::string RedisPrefix;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Store", s.Store);
        v("Length", s.Length);
        v("Width", s.Width);
        v("Height", s.Height);
        v("RedisDB", s.RedisDB);
        v("RedisPrefix", s.RedisPrefix);
    }
};

struct RateLimiter {
    bool Enable = false;
    int64_t Count = 0;
    int64_t RedisDB = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Enable", s.Enable);
        v("Count", s.Count);
        v("RedisDB", s.RedisDB);
    }
};

struct MySQL {
    std::string Host;
    int64_t Port = 0;
    std::string User;
    std::string Password;
    std::string DBName;
    std::string Parameters;

    // "user:password@tcp(host:port)/dbname?parameters"
    std::string DSN() const;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("User", s.User);
        v("Password", s.Password, kSecret);
        v("DBName", s.DBName);
        v("Parameters", s.Parameters);
    }
};

struct Postgres {
    std::string Host;
    int64_t Port = 0;
    std::string User;
    std::string Password;
    std::string DBName;
    std::string SSLMode;

    // "host=%s port=%d user=%s dbname=%s password=%s sslmode=%s"
    std::string DSN() const;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("User", s.User);
        v("Password", s.Password, kSecret);
        v("DBName", s.DBName);
        v("SSLMode", s.SSLMode);
    }
};

struct Sqlite3 {
    // DSN() returns this text unchanged, so an empty Path gives an empty DSN.
    std::string Path;

    // The database file's path.
    std::string DSN() const { return Path; }

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Path", s.Path);
    }
};

struct Gorm {
    bool Debug = false;
    std::string DBType;
    int64_t MaxLifetime = 0;
    int64_t MaxOpenConns = 0;
    int64_t MaxIdleConns = 0;
    std::string TablePrefix;
    bool EnableAutoMigrate = false;
    // Gorm holds its own MySQL, Postgres and Sqlite3 sections, visited under Gorm and separate
    // from Config's top-level sections of the same types.
    config::MySQL MySQL;
    config::Postgres Postgres;
    config::Sqlite3 Sqlite3;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Debug", s.Debug);
        v("DBType", s.DBType);
        v("MaxLifetime", s.MaxLifetime);
        v("MaxOpenConns", s.MaxOpenConns);
        v("MaxIdleConns", s.MaxIdleConns);
        v("TablePrefix", s.TablePrefix);
        v("EnableAutoMigrate", s.EnableAutoMigrate);
        v("MySQL", s.MySQL);
        v("Postgres", s.Postgres);
        v("Sqlite3", s.Sqlite3);
    }
};

struct ApiGateway {
    std::string Host;
    int64_t Port = 0;
    std::string AppKey;
    std::string AppSecret;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("AppKey", s.AppKey);
        v("AppSecret", s.AppSecret, kSecret);
    }
};

struct Zeebe {
    std::string GatewayAddress;
    bool UsePlaintextConnection = false;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("GatewayAddress", s.GatewayAddress);
        v("UsePlaintextConnection", s.UsePlaintextConnection);
    }
};

struct Minio {
    std::string Endpoint;
    std::string AccessKeyID;
    // Only SecretAccessKey is marked; Endpoint and AccessKeyID are visited unmarked.
    std::string SecretAccessKey;
    bool UseSSl = false;
    int64_t ExpireIn = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Endpoint", s.Endpoint);
        v("AccessKeyID", s.AccessKeyID);
        v("SecretAccessKey", s.SecretAccessKey, kSecret);
        v("UseSSl", s.UseSSl);
        v("ExpireIn", s.ExpireIn);
    }
};

struct SpeechSynthesis {
    std::string Host;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
    }
};

// The library's own full configuration record.
struct Config {
    std::string RunMode;
    bool Swagger = false;
    bool PrintConfig = false;
    config::HTTP HTTP;
    config::Log Log;
    config::Root Root;
    config::JWTAuth JWTAuth;
    config::Captcha Captcha;
    config::RateLimiter RateLimiter;
    config::CORS CORS;
    config::GZIP GZIP;
    config::Redis Redis;
    config::Mongo Mongo;
    config::TSDB TSDB;
    config::Gorm Gorm;
    // Every section is held by value, so a default Config is fully defaulted: empty strings,
    // zeros, false and nullopt Lists.
    config::MySQL MySQL;
    config::Postgres Postgres;
    config::Sqlite3 Sqlite3;
    config::MQ MQ;
    config::MQTT MQTT;
    config::RabbitMQ RabbitMQ;
    config::ApiGateway ApiGateway;
    config::Zeebe Zeebe;
    config::Minio Minio;
    config::SpeechSynthesis SpeechSynthesis;

    // Exact comparison, so a RunMode of "Debug" is not debug mode.
    bool IsDebugMode() const { return RunMode == "debug"; }

    // Lists the sections in member order, Swagger and PrintConfig included. A member added above
    // but left out here is invisible to every visitor.
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("RunMode", s.RunMode);
        v("Swagger", s.Swagger);
        v("PrintConfig", s.PrintConfig);
        v("HTTP", s.HTTP);
        v("Log", s.Log);
        v("Root", s.Root);
        v("JWTAuth", s.JWTAuth);
        v("Captcha", s.Captcha);
        v("RateLimiter", s.RateLimiter);
        v("CORS", s.CORS);
        v("GZIP", s.GZIP);
        v("Redis", s.Redis);
        v("Mongo", s.Mongo);
        v("TSDB", s.TSDB);
        v("Gorm", s.Gorm);
        v("MySQL", s.MySQL);
        v("Postgres", s.Postgres);
        v("Sqlite3", s.Sqlite3);
        v("MQ", s.MQ);
        v("MQTT", s.MQTT);
        v("RabbitMQ", s.RabbitMQ);
        v("ApiGateway", s.ApiGateway);
        v("Zeebe", s.Zeebe);
        v("Minio", s.Minio);
        v("SpeechSynthesis", s.SpeechSynthesis);
    }
};

// The library's one instance, empty from load time; nothing in the report service fills it.
extern Config C;

}  // namespace service::config
