#include "internal/app/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/process.h"

namespace app::config {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;
using Files = std::map<std::string, std::string>;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
  public:
    explicit ScopedEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
        for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
    }

  private:
    std::map<std::string, std::string> vars_;
};

// A temporary folder with a conf/ folder holding the given files.
struct Fixture {
    TempDir dir;
    explicit Fixture(const std::map<std::string, std::string>& files) {
        std::filesystem::create_directories(dir.File("conf"));
        for (const auto& [name, content] : files) WriteFile(dir.File("conf/" + name), content);
    }
    std::string Path(const std::string& rel) const { return dir.File(rel); }
};

Config MustRead(const std::string& path) {
    Config c;
    auto err = Load({path}, c);
    EXPECT_FALSE(err) << path << ": " << err.Text();
    return c;
}

std::string LoadError(const std::string& path) {
    Config c;
    return Load({path}, c).Text();
}

// Every format carries the same settings: a mixed-case key, a number, a flag, a list and a
// value three sections deep.
TEST(ConfigLoad, EveryFormatFillsTheRecord) {
    const std::string props =
        "WellModelID = w1\nPrintConfig=true\noracle.port: 1521\nredis.addrs=a:1,b:2\n"
        "tsdb.influx.timeout=7\n";
    const std::string hcl =
        "# comment\nWellModelID = \"w1\"\nPrintConfig = true\noracle { port = 1521 }\n"
        "redis {\n  addrs = [\"a:1\", \"b:2\"]\n}\ntsdb \"influx\" { timeout = 7 }\n";
    const std::string dotenv =
        "# comment\nexport WellModelID=w1\nPRINTCONFIG=\"true\"\nORACLE.PORT=1521 # port\n"
        "REDIS.ADDRS='a:1,b:2'\nTSDB.INFLUX.TIMEOUT=7\n";
    const std::string ini =
        "WellModelID = w1\nPrintConfig = true\n; comment\n[oracle]\nport = 1521\n[redis]\n"
        "addrs = a:1,b:2\n[tsdb.influx]\ntimeout = \"7\"\n";
    const std::string yaml =
        "WellModelID: w1\nPrintConfig: true\nOracle:\n  Port: 1521\nRedis:\n  Addrs: [a:1, b:2]\n"
        "TSDB:\n  Influx:\n    Timeout: 7\n";
    const std::map<std::string, std::string> cases = {
        {"json", R"({"WellModelID":"w1","PrintConfig":true,"Oracle":{"Port":1521},"Redis":{"Addrs":["a:1","b:2"]},)"
                 R"("TSDB":{"Influx":{"Timeout":7}}})"},
        {"toml",
         "WellModelID = \"w1\"\nPrintConfig = true\n[Oracle]\nPort = 1521\n[Redis]\nAddrs = [\"a:1\", \"b:2\"]\n"
         "[TSDB.Influx]\nTimeout = 7\n"},
        {"yaml", yaml},
        {"yml", yaml},
        {"properties", props},
        {"props", props},
        {"prop", props},
        {"hcl", hcl},
        {"tfvars", hcl},
        {"dotenv", dotenv},
        {"env", dotenv},
        {"ini", ini},
    };
    for (const auto& [ext, content] : cases) {
        SCOPED_TRACE(ext);
        Fixture f(Files{{"app." + ext, content}});
        Config c = MustRead(f.Path("conf/app." + ext));
        EXPECT_EQ(c.WellModelId, "w1");
        EXPECT_TRUE(c.PrintConfig);
        EXPECT_EQ(c.Oracle.Port, 1521);
        EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
        EXPECT_EQ(c.TSDB.Influx.Timeout, 7);
        EXPECT_FALSE(c.TSDB.Influx2.Timeout.has_value());
        EXPECT_FALSE(c.CORS.AllowOrigins.has_value());
    }
}

// The file is looked up over the extensions in order; the type comes from the given path.
TEST(ConfigLoad, LookupOrderAndTypeFromThePath) {
    struct Case {
        std::string path;
        std::map<std::string, std::string> files;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"conf/app.json", {{"app.json", R"({"WellModelId":"json"})"}, {"app.yaml", "WellModelId: yaml"}}, "json"},
        {"conf/app.json", {{"app.yaml", R"({"WellModelId":"json text in app.yaml"})"}}, "json text in app.yaml"},
        {"conf/app.yaml", {{"app.json", "WellModelId: yaml in app.json"}}, "yaml in app.json"},
        {"conf/app.env", {{"app", "WELLMODELID=bare file"}}, "bare file"},
        {"conf/.json", {{"config.json", R"({"WellModelId":"default name"})"}}, "default name"},
        {"conf/sub/../app.ini", {{"app.ini", "WellModelId=cleaned folder"}}, "cleaned folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fixture f(c.files);
        EXPECT_EQ(MustRead(f.Path(c.path)).WellModelId, c.want);
    }
}

TEST(ConfigLoad, LookupFailures) {
    Fixture f(Files{{"app.json", "{}"}, {"other.json", "{}"}});
    std::filesystem::create_directories(f.Path("conf/dir.json"));
    const std::string conf = f.Path("conf");
    EXPECT_EQ(LoadError("app.json"), R"(Fatal error config file:  Config File "app" Not Found in "[]")");
    EXPECT_EQ(LoadError(f.Path("conf/missing.json")),
              "Fatal error config file:  Config File \"missing\" Not Found in \"[" + conf + "]\"");
    EXPECT_EQ(LoadError(f.Path("conf/dir.json")),
              "Fatal error config file:  Config File \"dir\" Not Found in \"[" + conf + "]\"");
    EXPECT_EQ(LoadError(f.Path("conf/app.JSON")), R"(Fatal error config file:  Unsupported Config Type "JSON")");
    Config c;
    EXPECT_FALSE(Load({f.Path("other/x.yaml"), f.Path("conf/app.json")}, c)) << "every path's folder is searched";
}

TEST(ConfigLoad, MalformedFilesNameTheParser) {
    const std::map<std::string, std::string> cases = {
        {"json", R"({"Oracle": {"Port": )"}, {"toml", "Port = \n"},       {"yaml", "Oracle: [1, 2\n"},
        {"hcl", "oracle { port = 1"},        {"env", "NO_EQUALS_SIGN\n"}, {"ini", "[oracle\nport=1\n"},
        {"properties", "a=\\u12zz\n"},       {"json", "[1, 2]"},
    };
    for (const auto& [ext, content] : cases) {
        SCOPED_TRACE(ext + ": " + content);
        Fixture f(Files{{"bad." + ext, content}});
        std::string err = LoadError(f.Path("conf/bad." + ext));
        EXPECT_EQ(err.rfind("Fatal error config file:  While parsing config: ", 0), 0u) << err;
        EXPECT_GT(err.size(), std::string("Fatal error config file:  While parsing config: ").size()) << err;
    }
}

TEST(ConfigLoad, EnvironmentOverridesOnlyKeysTheFileHolds) {
    Fixture f(
        Files{{"app.json", R"({"Oracle":{"Port":1521},"Mysql":{},"Redis":{"Addrs":["x:1"]},"Log":{"Level":"4"}})"}});
    const std::string path = f.Path("conf/app.json");
    {
        ScopedEnv env(Files{{"ORACLE.PORT", "1522"},
                            {"REDIS.ADDRS", "a:6379,b:6379"},
                            {"MYSQL.PORT", "3306"},
                            {"WELLMODELID", "not in the file"},
                            {"LOG.LEVEL", "5"}});
        Config c = MustRead(path);
        EXPECT_EQ(c.Oracle.Port, 1522);
        EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:6379", "b:6379"}));
        EXPECT_EQ(c.Mysql.Port, 0);
        EXPECT_EQ(c.WellModelId, "");
        EXPECT_EQ(c.Log.Level, 5);
    }
    {
        ScopedEnv env(Files{{"ORACLE.PORT", ""}});
        EXPECT_EQ(MustRead(path).Oracle.Port, 1521);
    }
    {
        ScopedEnv env(Files{{"ORACLE.PORT", "port"}});
        std::string err = LoadError(path);
        EXPECT_EQ(err.rfind("unable to decode into struct:  ", 0), 0u) << err;
        EXPECT_NE(err.find("Oracle.Port"), std::string::npos) << err;
    }
}

TEST(ConfigDecode, WeakConversions) {
    Fixture f(Files{{"app.json", R"({"oracle":{"port":"0x10","host":8080},"printconfig":"1","swagger":1,
        "mongo":{"heartbeatinterval":"65535","poolsize":2.9},"log":{"hooklevels":"info"},
        "cors":{"allowheaders":[], "allowmethods":[1, true]},"tsdb":{"influx2":{"usegzip":"false"}},
        "unknown":{"deep":[1]}})"}});
    Config c = MustRead(f.Path("conf/app.json"));
    EXPECT_EQ(c.Oracle.Port, 16);
    EXPECT_EQ(c.Oracle.Host, "8080");
    EXPECT_TRUE(c.PrintConfig);
    EXPECT_TRUE(c.Swagger);
    EXPECT_EQ(c.Mongo.HeartbeatInterval, 65535);
    EXPECT_EQ(c.Mongo.PoolSize, 2u);
    EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"info"}));
    EXPECT_EQ(c.CORS.AllowHeaders, std::vector<std::string>{});
    EXPECT_EQ(c.CORS.AllowMethods, (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(c.TSDB.Influx2.UseGZip, std::optional<bool>(false));
}

TEST(ConfigDecode, WrongKindsNameTheField) {
    const std::map<std::string, std::string> cases = {
        {R"({"oracle":{"port":"abc"}})", "Oracle.Port"},
        {R"({"mongo":{"heartbeatinterval":70000}})", "Mongo.HeartbeatInterval"},
        {R"({"log":{"rotationcount":-1}})", "Log.RotationCount"},
        {R"({"printconfig":"maybe"})", "PrintConfig"},
        {R"({"oracle":"host"})", "Oracle"},
        {R"({"redis":{"addrs":{"a":1}}})", "Redis.Addrs"},
        {R"({"tsdb":{"influx":{"timeout":[1]}}})", "TSDB.Influx.Timeout"},
    };
    for (const auto& [content, field] : cases) {
        SCOPED_TRACE(content);
        Fixture f(Files{{"app.json", content}});
        std::string err = LoadError(f.Path("conf/app.json"));
        EXPECT_EQ(err.rfind("unable to decode into struct:  ", 0), 0u) << err;
        EXPECT_NE(err.find("'" + field + "'"), std::string::npos) << err;
    }
}

TEST(ConfigPrint, MasksSecretsAndLeavesTheRecordAlone) {
    Config c;
    c.Oracle.Password = "oracle-secret";
    c.Mysql.Password = "mysql-secret";
    c.MQTT.Password = "mqtt-secret";
    c.RabbitMQ.Password = "rabbit-secret";
    c.TSDB.Influx.Password = "influx-secret";
    c.TSDB.Influx2.Password = "influx2-secret";
    c.TSDB.Influx2.Token = "influx2-token";
    c.Mongo.Addr = "mongodb://user:p@ss/w@h1:27017,h2/db?authSource=admin";
    c.Redis.Addrs = std::vector<std::string>{};
    auto [text, err] = MaskedJSON(c);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("influx2-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Addr": "mongodb://user:******@h1:27017,h2/db?authSource=admin")"), std::string::npos);
    EXPECT_NE(text.find(R"("Token": "******")"), std::string::npos);
    EXPECT_NE(text.find(R"("Addrs": [])"), std::string::npos) << "an empty list given stays a list";
    EXPECT_NE(text.find(R"("HookLevels": null)"), std::string::npos) << "a list not given is null";
    EXPECT_NE(text.find("\n  \"Password\": \"\",\n  \"PoolSize\""), std::string::npos) << "empty Redis password";
    EXPECT_EQ(text.rfind("{\n \"RunMode\": \"\",\n \"PrintConfig\": false,", 0), 0u) << text;
    EXPECT_EQ(c.Oracle.Password, "oracle-secret");

    c.Mongo.Addr = "mongodb://user@h1/db";
    EXPECT_NE(MaskedJSON(c).value.find(R"("Addr": "mongodb://user@h1/db")"), std::string::npos);
}

}  // namespace
}  // namespace app::config
