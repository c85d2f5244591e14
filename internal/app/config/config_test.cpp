/*
 * Tests the configuration loading and printing through Load and MaskedJSON: the file formats that
 * fill the same Config record, the lookup of the file by name and extension, the reader and
 * decoder messages, environment overrides, weak type conversions, the nesting and size limits, and
 * the masking of secrets in the print. Each case writes its files into a Fixture, a temporary
 * folder with a conf/ subfolder, then reads through MustRead, which expects success, or LoadError,
 * which returns the error text. ScopedEnv wraps a load whose environment overrides must apply only
 * inside its scope. Many checks compare whole messages or their prefixes, so a change to the
 * wording in Load or a reader must be mirrored here.
 */
#include "internal/app/config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/app/config/formats/formats.h"
#include "service/util/utf8/utf8.h"
#include "testing/support/process.h"

namespace app::config {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;
using Files = std::map<std::string, std::string>;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
  public:
    // The third argument 1 overwrites any value already set for the name.
    explicit ScopedEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
        for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    // Removes each variable it set, so a later test sees none of them.
    ~ScopedEnv() {
        for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
    }

  private:
    // Kept so the destructor knows which names to remove; being a map, each name is set once.
    std::map<std::string, std::string> vars_;
};

// A temporary folder with a conf/ folder holding the given files.
struct Fixture {
    // Constructed before the constructor body runs, so the body can create conf/ inside it.
    TempDir dir;
    explicit Fixture(const std::map<std::string, std::string>& files) {
        // conf/ must exist before WriteFile; deeper folders such as conf/dir.json are made by the
        // tests that need them.
        std::filesystem::create_directories(dir.File("conf"));
        for (const auto& [name, content] : files) WriteFile(dir.File("conf/" + name), content);
    }
    // Builds a path under the temporary folder; LookupFailures passes a bare "app.json" without it
    // to test a path that has no folder.
    std::string Path(const std::string& rel) const { return dir.File(rel); }
};

// EXPECT rather than ASSERT: a failed load is recorded and the test goes on with the default
// record, whose fields then fail the later checks too.
Config MustRead(const std::string& path) {
    Config c;
    auto err = Load({path}, c);
    EXPECT_FALSE(err) << path << ": " << err.Text();
    return c;
}

// A fresh record for each call, so nothing from an earlier load can leak into the result.
std::string LoadError(const std::string& path) {
    Config c;
    return Load({path}, c).Text();
}

// Every format carries the same settings: a mixed-case key, a number, a flag, a list and a
// value three sections deep.
TEST(ConfigLoad, EveryFormatFillsTheRecord) {
    // Properties, dotenv and ini carry every value as text, so the decoder converts: "1521" fills
    // Port, "true" fills PrintConfig and "a:1,b:2" is split at the comma into two addresses. Keys
    // match whatever their case: "oracle.port" fills Oracle.Port.
    const std::string props =
        "WellModelID = w1\nPrintConfig=true\noracle.port: 1521\nredis.addrs=a:1,b:2\n"
        "tsdb.influx.timeout=7\n";
    // The labelled block tsdb "influx" reads as the nested section TSDB.Influx, as the dotted
    // section [tsdb.influx] does in ini.
    const std::string hcl =
        "# comment\nWellModelID = \"w1\"\nPrintConfig = true\noracle { port = 1521 }\n"
        "redis {\n  addrs = [\"a:1\", \"b:2\"]\n}\ntsdb \"influx\" { timeout = 7 }\n";
    // An export prefix, quotes around a value and a # comment after a value are all accepted; the
    // upper-case names still match the record's fields.
    const std::string dotenv =
        "# comment\nexport WellModelID=w1\nPRINTCONFIG=\"true\"\nORACLE.PORT=1521 # port\n"
        "REDIS.ADDRS='a:1,b:2'\nTSDB.INFLUX.TIMEOUT=7\n";
    const std::string ini =
        "WellModelID = w1\nPrintConfig = true\n; comment\n[oracle]\nport = 1521\n[redis]\n"
        "addrs = a:1,b:2\n[tsdb.influx]\ntimeout = \"7\"\n";
    const std::string yaml =
        "WellModelID: w1\nPrintConfig: true\nOracle:\n  Port: 1521\nRedis:\n  Addrs: [a:1, b:2]\n"
        "TSDB:\n  Influx:\n    Timeout: 7\n";
    // yml, props, prop, tfvars and env reuse the text of their main format, so the test shows each
    // of these extensions selects the same reader.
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
    // Each case gets its own folder, so files of one format never sit beside another's.
    for (const auto& [ext, content] : cases) {
        SCOPED_TRACE(ext);
        Fixture f(Files{{"app." + ext, content}});
        Config c = MustRead(f.Path("conf/app." + ext));
        EXPECT_EQ(c.WellModelId, "w1");
        EXPECT_TRUE(c.PrintConfig);
        EXPECT_EQ(c.Oracle.Port, 1521);
        EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
        EXPECT_EQ(c.TSDB.Influx.Timeout, 7);
        // Optional fields absent from every file must stay unset rather than zero or empty.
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
    // Traces: the first case has both app.json and app.yaml, and app.json is read. The second
    // finds only app.yaml yet parses it as JSON, since the type comes from the given path; the
    // third is the reverse. The fourth finds a file named "app" with no extension for
    // conf/app.env. The fifth, ".json", looks for the name config. The sixth shows sub/../ is
    // resolved, so sub need not exist.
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
    // other.json shows that a different file in the folder is never taken in place of a missing
    // name.
    Fixture f(Files{{"app.json", "{}"}, {"other.json", "{}"}});
    // A folder named like a config file is not found as one.
    std::filesystem::create_directories(f.Path("conf/dir.json"));
    const std::string conf = f.Path("conf");
    // A bare file name gives no folder to search, so the folder list in the message is empty.
    EXPECT_EQ(LoadError("app.json"), R"(Fatal error config file:  Config File "app" Not Found in "[]")");
    EXPECT_EQ(LoadError(f.Path("conf/missing.json")),
              "Fatal error config file:  Config File \"missing\" Not Found in \"[" + conf + "]\"");
    EXPECT_EQ(LoadError(f.Path("conf/dir.json")),
              "Fatal error config file:  Config File \"dir\" Not Found in \"[" + conf + "]\"");
    // The type is matched by case: .JSON is refused as an unsupported type.
    EXPECT_EQ(LoadError(f.Path("conf/app.JSON")), R"(Fatal error config file:  Unsupported Config Type "JSON")");
    Config c;
    // The first path's folder does not exist, yet the load succeeds from the second path.
    EXPECT_FALSE(Load({f.Path("other/x.yaml"), f.Path("conf/app.json")}, c)) << "every path's folder is searched";
}

TEST(ConfigLoad, MalformedFilesNameTheParser) {
    // Each entry pairs an extension with text its reader refuses.
    const std::map<std::string, std::string> cases = {
        {"json", R"({"Oracle": {"Port": )"}, {"toml", "Port = \n"},       {"yaml", "Oracle: [1, 2\n"},
        {"hcl", "oracle { port = 1"},        {"env", "NO_EQUALS_SIGN\n"}, {"ini", "[oracle\nport=1\n"},
        {"properties", "a=\\u12zz\n"},       {"json", "[1, 2]"},
    };
    for (const auto& [ext, content] : cases) {
        SCOPED_TRACE(ext + ": " + content);
        Fixture f(Files{{"bad." + ext, content}});
        std::string err = LoadError(f.Path("conf/bad." + ext));
        // Only the prefix is fixed; the rest is the reader's own message, which the next check
        // requires to be non-empty.
        EXPECT_EQ(err.rfind("Fatal error config file:  While parsing config: ", 0), 0u) << err;
        EXPECT_GT(err.size(), std::string("Fatal error config file:  While parsing config: ").size()) << err;
    }
}

TEST(ConfigLoad, EnvironmentOverridesOnlyKeysTheFileHolds) {
    // The file holds Oracle.Port, Redis.Addrs and Log.Level; Mysql is an empty section with no
    // Port; WellModelId is absent.
    Fixture f(
        Files{{"app.json", R"({"Oracle":{"Port":1521},"Mysql":{},"Redis":{"Addrs":["x:1"]},"Log":{"Level":"4"}})"}});
    const std::string path = f.Path("conf/app.json");
    {
        // Traces: ORACLE.PORT turns 1521 into 1522; REDIS.ADDRS is split at the comma into two
        // addresses; MYSQL.PORT is ignored because the Mysql section has no Port key, so Port
        // stays 0; WELLMODELID is ignored because the file lacks that key; LOG.LEVEL replaces "4"
        // with "5", then converted to an integer.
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
        // An empty variable does not override: the file's 1521 stays.
        ScopedEnv env(Files{{"ORACLE.PORT", ""}});
        EXPECT_EQ(MustRead(path).Oracle.Port, 1521);
    }
    {
        // A text that is no number is passed on and fails in the decoder, whose message names the
        // field path.
        ScopedEnv env(Files{{"ORACLE.PORT", "port"}});
        std::string err = LoadError(path);
        EXPECT_EQ(err.rfind("unable to decode into struct:  ", 0), 0u) << err;
        EXPECT_NE(err.find("Oracle.Port"), std::string::npos) << err;
    }
}

TEST(ConfigDecode, WeakConversions) {
    // Every key is lower case, and the section named unknown is skipped without an error.
    Fixture f(Files{{"app.json", R"({"oracle":{"port":"01521","host":8080},"printconfig":"1","swagger":1,
        "mongo":{"heartbeatinterval":"65535","poolsize":2.9},"log":{"hooklevels":"info"},
        "cors":{"allowheaders":[], "allowmethods":[1, true]},"tsdb":{"influx2":{"usegzip":"false"}},
        "unknown":{"deep":[1]}})"}});
    Config c = MustRead(f.Path("conf/app.json"));
    EXPECT_EQ(c.Oracle.Port, 1521);
    // The number 8080 fills a text field as "8080"; the text "01521" fills Port as 1521.
    EXPECT_EQ(c.Oracle.Host, "8080");
    EXPECT_TRUE(c.PrintConfig);
    EXPECT_TRUE(c.Swagger);
    EXPECT_EQ(c.Mongo.HeartbeatInterval, 65535);
    // 2.9 fills the integer PoolSize as 2, by dropping the fraction; 65535 is still accepted for
    // HeartbeatInterval.
    EXPECT_EQ(c.Mongo.PoolSize, 2u);
    // A single text where a list is expected becomes a list of one element.
    EXPECT_EQ(c.Log.HookLevels, (std::vector<std::string>{"info"}));
    EXPECT_EQ(c.CORS.AllowHeaders, std::vector<std::string>{});
    // Both 1 and true become the text "1" in a list of texts.
    EXPECT_EQ(c.CORS.AllowMethods, (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(c.TSDB.Influx2.UseGZip, std::optional<bool>(false));
}

TEST(ConfigDecode, WrongKindsNameTheField) {
    // Refused as integers: letters, a hexadecimal prefix, an underscore, a leading space and a
    // doubled sign. 70000 is too large for HeartbeatInterval, whereas 65535 passes in
    // WeakConversions; a negative RotationCount is refused. The last three give a text where a map
    // is expected, a map where a list is and a list where a number is.
    const std::map<std::string, std::string> cases = {
        {R"({"oracle":{"port":"abc"}})", "Oracle.Port"},
        {R"({"oracle":{"port":"0x10"}})", "Oracle.Port"},
        {R"({"oracle":{"port":"1_000"}})", "Oracle.Port"},
        {R"({"oracle":{"port":" 1521"}})", "Oracle.Port"},
        {R"({"oracle":{"port":"--1"}})", "Oracle.Port"},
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
        // The message quotes the field path in single quotes, as in 'Oracle.Port'.
        EXPECT_NE(err.find("'" + field + "'"), std::string::npos) << err;
    }
}

// A number that fills a text is its plain decimal text, shortest digits then zeros, in every
// format that has numbers (in the others a number is a text already).
TEST(ConfigDecode, NumbersFillTextsAsPlainDecimals) {
    // Traces: 1e20 fills WellModelId as a 1 followed by twenty zeros; 1.5e-7 becomes "0.00000015",
    // not exponent notation; 1.25e22 becomes its 23 digits. JSON writes that last one as an
    // integer literal too large for 64 bits, and it prints the same.
    const std::map<std::string, std::string> cases = {
        {"json", R"({"WellModelId": 1e20, "CORS": {"AllowMethods": [1.5e-7, 12500000000000000000000]}})"},
        {"toml", "WellModelId = 1e20\n[CORS]\nAllowMethods = [1.5e-7, 1.25e22]\n"},
        {"yaml", "WellModelId: 1e20\nCORS: {AllowMethods: [1.5e-7, 1.25e22]}\n"},
        {"hcl", "WellModelId = 1e20\nCORS { AllowMethods = [1.5e-7, 1.25e22] }\n"},
    };
    for (const auto& [ext, content] : cases) {
        SCOPED_TRACE(ext);
        Fixture f(Files{{"app." + ext, content}});
        Config c = MustRead(f.Path("conf/app." + ext));
        EXPECT_EQ(c.WellModelId, "100000000000000000000");
        EXPECT_EQ(c.CORS.AllowMethods, (std::vector<std::string>{"0.00000015", "12500000000000000000000"}));
    }
}

// A number written with leading zeros is the decimal number its user wrote, in every
// reader and in an environment override; a sign stays.
TEST(ConfigDecode, NumbersAreDecimal) {
    // The file name, its content, the environment overrides to set, and the Port and Level
    // expected.
    struct Case {
        std::string file, content;
        std::map<std::string, std::string> env;
        int64_t port, level;
    };
    // Traces: "01521" gives 1521, not an octal value; "-04" gives -4; "+05" gives 5; the quoted
    // "007" gives 7; HCL's -012 gives -12; YAML's quoted '08' gives 8. In the JSON case the file's
    // 1 and 2 are replaced by the environment's "08080" and "-010".
    const std::vector<Case> cases = {
        {"app.ini", "[oracle]\nport = 01521\n[log]\nlevel = -04\n", {}, 1521, -4},
        {"app.properties", "oracle.port=08080\nlog.level=+05\n", {}, 8080, 5},
        {"app.env", "ORACLE.PORT=01521\nLOG.LEVEL=\"007\"\n", {}, 1521, 7},
        {"app.hcl", "oracle { port = 08080 }\nlog { level = -012 }\n", {}, 8080, -12},
        {"app.yaml", "oracle: {port: 01521}\nlog: {level: '08'}\n", {}, 1521, 8},
        {"app.json",
         R"({"oracle":{"port":1},"log":{"level":2}})",
         {{"ORACLE.PORT", "08080"}, {"LOG.LEVEL", "-010"}},
         8080,
         -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Fixture f(Files{{c.file, c.content}});
        // An empty map sets nothing, so only the JSON case overrides.
        ScopedEnv env(c.env);
        Config got = MustRead(f.Path("conf/" + c.file));
        EXPECT_EQ(got.Oracle.Port, c.port);
        EXPECT_EQ(got.Log.Level, c.level);
    }
}

// Merge keys bring in the members of their maps that the map does not give itself; of a
// list, an earlier map wins over a later one. A quoted "<<" is an ordinary key.
TEST(ConfigYaml, MergeKeysAreExpanded) {
    // Traces: Oracle takes Host base-host and Port 1 from base, which comes first in its list and
    // so wins over more, Username from more, and keeps its own Database. Mysql keeps its own Port
    // 9 although its merge key comes after it, and takes Host from more. In MQ the quoted key
    // stays a plain key, and the merge brings MQType.
    const std::string yaml =
        "base: &base {Host: base-host, Port: 1, Database: base-db}\n"
        "more: &more {Username: more-user, Port: 2, Host: more-host}\n"
        "Oracle:\n  <<: [*base, *more]\n  Database: own-db\n"
        "Mysql:\n  Port: 9\n  <<: *more\n"
        "MQ:\n  '<<': quoted\n  <<: {MQType: RABBIT}\n";
    // The parsed tree already has the merge expanded, with the merge key removed and the keys
    // lower-cased.
    auto [tree, err] = formats::ParseText("yaml", yaml);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(tree["oracle"].contains("<<"));
    EXPECT_EQ(tree["mq"]["<<"], "quoted");

    Fixture f(Files{{"app.yaml", yaml}});
    Config c = MustRead(f.Path("conf/app.yaml"));
    EXPECT_EQ(c.Oracle.Host, "base-host");
    EXPECT_EQ(c.Oracle.Port, 1);
    EXPECT_EQ(c.Oracle.Username, "more-user");
    EXPECT_EQ(c.Oracle.Database, "own-db");
    EXPECT_EQ(c.Mysql.Port, 9);
    EXPECT_EQ(c.Mysql.Host, "more-host");
    EXPECT_EQ(c.MQ.MQType, "RABBIT");

    // Refused: merging a number, an alias with no anchor, a list holding an alias of a number, and
    // an anchor that refers to itself.
    for (const char* bad : {"a: {<<: 5}\n", "a: {<<: [*x]}\n", "x: &x 1\na: {<<: [*x]}\n", "a: &a {b: *a}\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(formats::ParseText("yaml", bad).err);
    }
}

std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    // Reserved once, since the nesting cases repeat a piece up to 50000 times.
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A YAML document whose aliases nest four anchors of 200 levels each, 800 levels once expanded.
std::string AliasTower() {
    // a0 nests 200 lists; each next anchor wraps the previous alias in 200 more, so no anchor is
    // written deeper than 201 levels but a3 expands to 800.
    std::string yaml = "a0: &a0 " + Repeat("[", 200) + Repeat("]", 200) + "\n";
    for (int i = 1; i < 4; ++i) {
        yaml +=
            fmt::format("a{}: &a{} ", i, i) + Repeat("[", 200) + fmt::format("*a{}", i - 1) + Repeat("]", 200) + "\n";
    }
    return yaml;
}

// Every reader counts nesting alike (the document's map is level 1, each map or list one
// more, aliases and merged members counted in place) and has one message for a level past
// 256: 256 levels read, 257 are refused, and 50000 are refused without deep recursion.
TEST(ConfigLoad, NestingIsCountedAlikeInEveryFormat) {
    // make(levels) builds a document whose nesting, counted as above, is exactly levels.
    struct Case {
        std::string type, what;
        std::string (*make)(size_t levels);
    };
    // Traces for n levels: n copies of {"a": give n maps, the outermost being the document; the
    // list cases use n-1 brackets because the document map is level 1. A dotted TOML key of n
    // names is the document plus n-1 maps around the value. The alias case puts n-129 lists around
    // x's 128: 1 + (n-129) + 128 = n.
    const std::vector<Case> cases = {
        {"json", "objects", [](size_t n) { return Repeat(R"({"a":)", n) + "1" + Repeat("}", n); }},
        {"json", "lists", [](size_t n) { return R"({"a":)" + Repeat("[", n - 1) + Repeat("]", n - 1) + "}"; }},
        {"yaml", "flow lists", [](size_t n) { return "a: " + Repeat("[", n - 1) + Repeat("]", n - 1); }},
        {"yml", "flow maps", [](size_t n) { return Repeat("{a: ", n) + "1" + Repeat("}", n); }},
        {"yaml", "an alias of 128 levels",
         [](size_t n) {
             return "x: &x " + Repeat("[", 128) + Repeat("]", 128) + "\ny: " + Repeat("[", n - 129) + "*x" +
                    Repeat("]", n - 129);
         }},
        {"yaml", "members merged one level up",
         [](size_t n) {
             // x is a map holding 100 lists, 101 levels; y wraps n-102 maps around one map merging
             // x, so 1 + (n-102) + 1 + 100 = n, the merged members counted in the merging map.
             return "x: &x {k: " + Repeat("[", 100) + Repeat("]", 100) + "}\ny: " + Repeat("{a: ", n - 102) +
                    "{<<: *x}" + Repeat("}", n - 102);
         }},
        {"toml", "a dotted key", [](size_t n) { return Repeat("a.", n - 1) + "a = 1\n"; }},
        {"toml", "a table header", [](size_t n) { return "[" + Repeat("a.", n - 2) + "a]\nk = 1\n"; }},
        {"toml", "lists", [](size_t n) { return "a = " + Repeat("[", n - 1) + Repeat("]", n - 1) + "\n"; }},
        {"toml", "inline tables", [](size_t n) { return "a = " + Repeat("{a = ", n - 1) + "1" + Repeat("}", n - 1); }},
        {"toml", "lists in a deep table",
         [](size_t n) { return "[" + Repeat("a.", 99) + "a]\nk = " + Repeat("[", n - 101) + Repeat("]", n - 101); }},
        {"hcl", "blocks", [](size_t n) { return Repeat("a {", n - 1) + Repeat("}", n - 1); }},
        {"hcl", "lists", [](size_t n) { return "a = " + Repeat("[", n - 1) + Repeat("]", n - 1); }},
        {"hcl", "labels", [](size_t n) { return "a " + Repeat("\"b\" ", n - 2) + "{}"; }},
        {"properties", "a dotted key", [](size_t n) { return Repeat("a.", n - 1) + "a=1\n"; }},
        {"dotenv", "a dotted name", [](size_t n) { return "x=1\n" + Repeat("a.", n - 1) + "a=1\n"; }},
        {"ini", "a dotted section", [](size_t n) { return "[" + Repeat("a.", n - 2) + "a]\nk=1\n"; }},
        {"ini", "a dotted key in a section", [](size_t n) { return "[a]\n" + Repeat("a.", n - 2) + "a=1\n"; }},
    };
    // Every refusal ends with this text, whichever reader found it.
    const std::string deeper = "nesting deeper than 256 levels";
    auto refused = [&](const std::string& err) {
        return err.rfind("Fatal error config file:  While parsing config: ", 0) == 0 && err.size() >= deeper.size() &&
               err.compare(err.size() - deeper.size(), deeper.size(), deeper) == 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + ", " + c.what);
        Fixture f(
            Files{{"ok." + c.type, c.make(256)}, {"over." + c.type, c.make(257)}, {"far." + c.type, c.make(50000)}});
        Config got;
        auto ok = Load({f.Path("conf/ok." + c.type)}, got);
        EXPECT_FALSE(ok) << ok.Text().substr(0, 300);
        for (const char* name : {"over.", "far."}) {
            std::string err = LoadError(f.Path(std::string("conf/") + name + c.type));
            EXPECT_TRUE(refused(err)) << name << ": " << err.substr(0, 300);
        }
    }
    // No single anchor passes the limit here, so the refusal shows that expanded aliases are
    // counted.
    Fixture f(Files{{"tower.yaml", AliasTower()}});
    std::string err = LoadError(f.Path("conf/tower.yaml"));
    EXPECT_TRUE(refused(err)) << err.substr(0, 300);
}

// Files that would take the process down or hold it: each ends in its message, quickly.
TEST(ConfigLoad, HostileFilesEndInAMessage) {
    // Each anchor holds nine aliases of the one before: a has 9 values, b 81, c 729, up to g with
    // 9^7 = 4782969, past the limit of 100000 from f on.
    const std::string bomb =
        "a: &a [x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
        "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
        "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\ng: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]\n";
    struct Case {
        std::string file, content, want;
    };
    // The first six cases feed bytes that are not valid UTF-8; the load fails in the decoder, and
    // the message that quotes the value must itself stay valid text. In anchors.yaml three nested
    // anchors hold 150001 values with no alias at all. The properties case is 16777216 bytes of
    // value plus its key and line end, over the limit.
    const std::vector<Case> cases = {
        {"app.ini", "[oracle]\nport=\xff\n", "unable to decode into struct:  'Oracle.Port' expected an integer, got "},
        {"app.properties", "oracle.port=a\xff\n", "'Oracle.Port' expected an integer, got string 'a\xEF\xBF\xBD'"},
        {"app.env", "MONGO.POOLSIZE=\xfe\xff\n", "unable to decode into struct:  'Mongo.PoolSize'"},
        {"app.hcl", "oracle = [\"\xff\"]\n", "unable to decode into struct:  'Oracle' expected a map, got "},
        {"app.yaml", "oracle: {port: [\"\xff\"]}\n", "unable to decode into struct:  'Oracle.Port'"},
        {"app.json", "{\"oracle\": {\"port\": \"\xff\"}}", "unable to decode into struct:  'Oracle.Port'"},
        {"bomb.yaml", bomb, "aliases expand to more than 100000 values"},
        {"anchors.yaml", "a: &a [&b [&c [" + Repeat("x,", 150000) + "x]]]\n", "anchors hold more than 100000 values"},
        {"over.properties", "a=" + std::string((16u << 20) + 1, 'x') + "\n", "larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Fixture f(Files{{c.file, c.content}});
        std::string err = LoadError(f.Path("conf/" + c.file));
        EXPECT_NE(err.find(c.want), std::string::npos) << err.substr(0, 300);
        EXPECT_TRUE(service::utf8::Valid(err)) << err.substr(0, 300);
    }

    Fixture f(Files{});
    // A FIFO would block the read until a writer appears, and /dev/zero never ends; both must be
    // refused by the regular-file check, the symlink judged by its target.
    ASSERT_EQ(::mkfifo(f.Path("conf/fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", f.Path("conf/zero.json"));
    for (const char* name : {"fifo", "zero"}) {
        SCOPED_TRACE(name);
        const std::string path = f.Path(std::string("conf/") + name + ".json");
        EXPECT_EQ(LoadError(path), "Fatal error config file:  read " + path + ": not a regular file");
    }
}

// Keys are found by hashing while a reader builds the tree, so a wide file reads in
// linear time; a later key that differs only in case replaces the earlier value in place.
TEST(ConfigLoad, WideFilesAndKeysDifferingInCase) {
    // 100000 keys, with WellModelId last, so its value is read after every other key.
    std::string json = "{";
    std::string props;
    for (int i = 0; i < 100000; ++i) {
        json += fmt::format(R"("k{}":{},)", i, i);
        props += fmt::format("k{}=1\n", i);
    }
    json += R"("WellModelId":"last"})";
    Fixture f(Files{{"wide.json", json}, {"props.properties", props + "WellModelId=last\n"}});
    EXPECT_EQ(MustRead(f.Path("conf/wide.json")).WellModelId, "last");
    EXPECT_EQ(MustRead(f.Path("conf/props.properties")).WellModelId, "last");

    // ORACLE replaces Oracle's whole value in its first position, so Port is gone and "oracle"
    // still comes before "a" in the dump.
    auto [tree, err] = formats::ParseText("json", R"({"Oracle":{"Port":1},"a":2,"ORACLE":{"HOST":"h"}})");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(tree.dump(), R"({"oracle":{"host":"h"},"a":2})");
}

TEST(ConfigPrint, MasksSecretsAndLeavesTheRecordAlone) {
    // Every secret holds "secret", so one search finds any that is left unmasked.
    Config c;
    c.Oracle.Password = "oracle-secret";
    c.Mysql.Password = "mysql-secret";
    c.MQTT.Password = "mqtt-secret";
    c.RabbitMQ.Password = "rabbit-secret";
    c.TSDB.Influx.Password = "influx-secret";
    c.TSDB.Influx2.Password = "influx2-secret";
    c.TSDB.Influx2.Token = "influx2-token";
    // The password holds "/" and "@"; the masked form keeps the user and everything from the last
    // "@" before the hosts.
    c.Mongo.Addr = "mongodb://user:p@ss/w@h1:27017,h2/db?authSource=admin";
    c.Redis.Addrs = std::vector<std::string>{};
    auto [text, err] = MaskedJSON(c);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("influx2-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Addr": "mongodb://user:******@h1:27017,h2/db?authSource=admin")"), std::string::npos);
    EXPECT_NE(text.find(R"("Token": "******")"), std::string::npos);
    // Redis.Addrs was set to an empty list; HookLevels was never set.
    EXPECT_NE(text.find(R"("Addrs": [])"), std::string::npos) << "an empty list given stays a list";
    EXPECT_NE(text.find(R"("HookLevels": null)"), std::string::npos) << "a list not given is null";
    // An empty password prints as empty, not as the mask; the two-space indent is the depth of a
    // field inside Redis.
    EXPECT_NE(text.find("\n  \"Password\": \"\",\n  \"PoolSize\""), std::string::npos) << "empty Redis password";
    // The print begins with the record's first fields, in the order Fields lists them, at one
    // space of indent.
    EXPECT_EQ(text.rfind("{\n \"RunMode\": \"\",\n \"PrintConfig\": false,", 0), 0u) << text;
    EXPECT_EQ(c.Oracle.Password, "oracle-secret");

    // A user with no password leaves nothing to mask, so the address prints unchanged.
    c.Mongo.Addr = "mongodb://user@h1/db";
    EXPECT_NE(MaskedJSON(c).value.find(R"("Addr": "mongodb://user@h1/db")"), std::string::npos);
}

// The password of every address is masked whatever it holds; the rest stays readable.
TEST(ConfigPrint, MasksPasswordsInAddresses) {
    struct Case {
        std::string mongo, taos, influx, want_mongo, want_taos, want_influx;
    };
    // Traces: the passwords hold "?", then "#" and "/", then extra "@" and ":", where the last "@"
    // before the host ends the user information; the fourth row has no user information and stays
    // unchanged; the fifth and sixth put "://" inside the user information, and the sixth has no
    // scheme.
    const std::vector<Case> cases = {
        {"mongodb://u:p?x@h/db", "root:t?x@http(h:6041)/db", "http://u:i?x@h:8086", "mongodb://u:******@h/db",
         "root:******@http(h:6041)/db", "http://u:******@h:8086"},
        {"mongodb://u:p#x/y@h1,h2/db?replicaSet=r", "root:t#x/y@http(h:6041)/db", "https://u:i#x/y@h",
         "mongodb://u:******@h1,h2/db?replicaSet=r", "root:******@http(h:6041)/db", "https://u:******@h"},
        {"mongodb://u:p@x:y@h/db", "root:t@x:y@http(h:6041)", "http://u:i@x@h/", "mongodb://u:******@h/db",
         "root:******@http(h:6041)", "http://u:******@h/"},
        {"mongodb://h:27017/db", "root@http(h:6041)/db", "http://h:8086", "mongodb://h:27017/db",
         "root@http(h:6041)/db", "http://h:8086"},
        {"mongodb://u://p@h/db", "root://S3cretPw@http(127.0.0.1:6041)/demo", "http://u://i@h:8086",
         "mongodb://u:******@h/db", "root:******@http(127.0.0.1:6041)/demo", "http://u:******@h:8086"},
        {"u:p://x@h:27017", "root:t://x@http(h:6041)/db", "http://u:i:a://x@h:8086", "u:******@h:27017",
         "root:******@http(h:6041)/db", "http://u:******@h:8086"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mongo);
        Config c;
        c.Mongo.Addr = k.mongo;
        c.TSDB.Taos.Addr = k.taos;
        c.TSDB.Influx.Addr = k.influx;
        c.TSDB.Influx2.Addr = k.influx;
        // HTTP.Host is not a field marked secret, so its masking comes from the pass over the
        // whole printed text.
        c.HTTP.Host = k.influx;
        auto [text, err] = MaskedJSON(c);
        ASSERT_FALSE(err) << err.Text();
        // The print is parsed back so the checks compare values, not formatting.
        auto printed = service::json::Value::parse(text);
        EXPECT_EQ(printed["Mongo"]["Addr"], k.want_mongo);
        EXPECT_EQ(printed["TSDB"]["Taos"]["Addr"], k.want_taos);
        EXPECT_EQ(printed["TSDB"]["Influx"]["Addr"], k.want_influx);
        EXPECT_EQ(printed["TSDB"]["Influx2"]["Addr"], k.want_influx);
        EXPECT_EQ(printed["HTTP"]["Host"], k.want_influx) << "any other address in the print";
        // The record given to MaskedJSON keeps its unmasked address.
        EXPECT_EQ(c.Mongo.Addr, k.mongo);
    }
}

}  // namespace
}  // namespace app::config
