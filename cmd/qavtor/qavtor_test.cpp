// The qavtor binary: command line and configuration failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::RunResult;

// Runs the built binary with `args` after its path, in `cwd` when one is given. A run that
// outlasts 20 seconds is given up, so a hang fails the test instead of stalling it.
RunResult Qavtor(std::vector<std::string> args, const std::string& cwd = "") {
    ProcessOptions o;
    o.argv = {QAVTOR_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    return testsupport::Run(o, 20s);
}

// The help text comes from a real run. The cases below can then compare whole outputs against it,
// while the asserts that follow pin only the parts that must appear.
std::string HelpText() { return Qavtor({"--help"}).out; }

// The cases fix which check answers first. A version flag wins even with -c present. A usage error
// prints its message and the help. "help" after -c prints help and ends with 0. "help" before -c
// still prints help, but then fails as if conf were missing.
TEST(QavtorCommandLine, ChecksInOrder) {
    const std::string help = HelpText();
    ASSERT_NE(help.find("qavtor - Nuvexa计量结果服务"), std::string::npos) << help;
    ASSERT_NE(help.find("--conf value, -c value"), std::string::npos) << help;
    ASSERT_NE(help.find("配置文件(.json,.yaml,.toml)"), std::string::npos) << help;
    ASSERT_NE(help.find("--version, -v"), std::string::npos) << help;
    ASSERT_NE(help.find("help, h"), std::string::npos) << help;

    struct Case {
        std::vector<std::string> args;
        std::string out;  // whole standard output
        std::string err;  // text the error line carries, or empty for no error line
    };
    const std::vector<Case> cases = {
        {{}, help, R"(Required flag \"conf\" not set)"},
        {{"-v"}, "qavtor version " QAVTOR_VERSION "\n", ""},
        {{"--version", "-c", "x.json"}, "qavtor version " QAVTOR_VERSION "\n", ""},
        {{"-c"}, "Incorrect Usage. flag needs an argument: -c\n\n" + help, "flag needs an argument: -c"},
        {{"-x"}, "Incorrect Usage. flag provided but not defined: -x\n\n" + help, "flag provided but not defined: -x"},
        {{"--conf", "a.json", "-c", "b.json"},
         "Cannot use two forms of the same flag: c conf\n" + help,
         "Cannot use two forms of the same flag: c conf"},
        {{"-c", "conf/app.json", "help"}, help, ""},
        {{"--conf=conf/app.json", "h"}, help, ""},
        {{"help", "-c", "x"}, help, R"(Required flag \"conf\" not set)"},
    };
    // The joined arguments label each case in failure output. The empty case shows as an empty
    // label.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = Qavtor(c.args);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << "an error line ends with status 1";
        EXPECT_EQ(r.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            // Error lines come from the logger that main tags with "__main__" and stamps with the
            // version before the command line is parsed. Both show up even when parsing fails at
            // once.
            EXPECT_NE(r.err.find("__main__"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(QAVTOR_VERSION), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("服务启动"), std::string::npos) << "nothing started";
        }
    }
}

// An unknown help topic ends with status 3 and one bare line on standard error. That differs from
// the status 1 and logged line of every error that main reports.
TEST(QavtorCommandLine, HelpTopics) {
    RunResult unknown = Qavtor({"-c", "x.json", "help", "nosuch"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "No help topic for 'nosuch'\n");

    RunResult topic = Qavtor({"-c", "x.json", "help", "help"});
    EXPECT_EQ(topic.status, 0);
    EXPECT_NE(topic.out.find("Shows a list of commands or help for one command"), std::string::npos) << topic.out;
}

// Each file fails at a different stage. The bare "app.json" does not exist in the working
// directory. "bad.json" stops mid-value. "app.JSON" fails on its extension, not as missing, though
// no such file exists. "app.json" in conf parses, but its string port cannot decode into a number.
TEST(QavtorConfig, FailuresEndWithStatusOne) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.File("conf"));
    testsupport::WriteFile(dir.File("conf/app.json"), R"({"Oracle": {"Port": "port"}})");
    testsupport::WriteFile(dir.File("conf/bad.json"), R"({"Oracle": )");
    // Each message must start standard error with this date and time stamp, so nothing may be
    // printed before it.
    const std::string stamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    struct Case {
        std::string path;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"app.json", stamp + R"(Fatal error config file:  Config File "app" Not Found in "\[\]"\n$)"},
        {"conf/bad.json", stamp + R"(Fatal error config file:  While parsing config: .+\n$)"},
        {"./conf/app.JSON", stamp + R"(Fatal error config file:  Unsupported Config Type "JSON"\n$)"},
        {"conf/app.json", stamp + R"(unable to decode into struct:  .*'Oracle.Port'.*\n$)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Running in the temporary directory makes every relative path above resolve inside it.
        RunResult r = Qavtor({"-c", c.path}, dir.Path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.pattern))) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The start message without its process id: "服务启动，运行模式：...，版本号：...，".
std::string StartMessage(const std::string& err) {
    // Both finds may miss: a search from npos also yields npos, so one check after both is enough.
    const size_t start = err.find("服务启动");
    const size_t pid = err.find("进程号", start);
    // A missing message returns text that can never equal an expected one, so the comparison fails
    // and shows the whole standard error.
    if (start == std::string::npos || pid == std::string::npos) return "no start message in: " + err;
    // For "服务启动，运行模式：release，版本号：V，进程号：42", this keeps everything up to the comma before 进程号. The
    // process id varies from run to run, so runs can be compared.
    return err.substr(start, pid - start);
}

// The text from the first line that is neither blank nor a comment ("#" or ";") on.
std::string FromFirstKey(const std::string& text) {
    // The pattern matches a run of whole lines, each blank (spaces or tabs only) or a comment,
    // possibly indented. It is anchored at the start and replaced once. For example, "#
    // a\n\nRunMode = x\n" becomes "RunMode = x\n".
    static const std::regex kLeading(R"(^([ \t]*([#;][^\n]*)?\n)*)");
    return std::regex_replace(text, kLeading, "", std::regex_constants::format_first_only);
}

// A file saved with a UTF-8 byte order mark reads as without it in every format, whether the
// mark stands before a comment or before the first key (RunMode, which the start message shows).
TEST(QavtorConfig, ByteOrderMarkIsSkippedInEveryFormat) {
    testsupport::TempDir dir;
    testsupport::ClosedPort closed_redis;  // start-up ends at this Redis address
    const std::string bom = "\xEF\xBB\xBF";
    // Each shipped example is tried three ways: as written, with the mark before its leading
    // comment, and with the mark directly before its first key once comments are dropped.
    for (const std::string ext : {"json", "yaml", "toml", "properties", "hcl", "env", "ini"}) {
        const std::string example =
            testsupport::ReadFile(std::string(QAVTOR_SOURCE_DIR) + "/configs/examples/" + ext + "/config." + ext);
        const std::vector<std::pair<std::string, std::string>> variants = {
            {"plain", example}, {"mark-comment", bom + example}, {"mark-key", bom + FromFirstKey(example)}};
        std::string printed, started;
        for (const auto& [variant, content] : variants) {
            SCOPED_TRACE(ext + " " + variant);
            const std::string folder = dir.File(ext + "-" + variant);
            std::filesystem::create_directories(folder);
            testsupport::WriteFile(folder + "/config." + ext, content);
            ProcessOptions o;
            o.argv = {QAVTOR_BINARY, "-c", folder + "/config." + ext};
            // The environment points Redis at a closed port. Each run therefore prints its
            // configuration and start message and then ends at the Redis ping.
            o.env = {{"REDIS.ADDRS", closed_redis.Addr()}};
            RunResult r = testsupport::Run(o, 20s);
            EXPECT_NE(r.out.find("\"WellModelId\": \"oilwell\""), std::string::npos) << r.out.substr(0, 2000);
            // The plain run sets the reference. Each marked variant must print the same
            // configuration byte for byte and the same start message. In the "mark-key" variant
            // this also shows the dropped comments changed nothing.
            if (variant == "plain") {
                printed = r.out;
                started = StartMessage(r.err);
                EXPECT_EQ(started, "服务启动，运行模式：release，版本号：" QAVTOR_VERSION "，");
            } else {
                EXPECT_EQ(r.out, printed);
                EXPECT_EQ(StartMessage(r.err), started) << r.err.substr(0, 2000);
            }
        }
    }
}

// Concatenates `s` n times; n of 0 gives an empty string.
std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Four anchors of 200 levels each, one inside the next through aliases: 800 levels once expanded.
std::string AliasTower() {
    // a0 nests 200 levels. Each later anchor wraps the alias of the one before in 200 more, so a3
    // reaches 4 × 200 = 800. No written line nests past 200, so only depth counted through aliases
    // can pass the 256-level bound.
    std::string yaml = "a0: &a0 " + Repeat("[", 200) + Repeat("]", 200) + "\n";
    for (int i = 1; i < 4; ++i) {
        const std::string n = std::to_string(i);
        yaml += "a" + n + ": &a" + n + " " + Repeat("[", 200) + "*a" + std::to_string(i - 1) + Repeat("]", 200) + "\n";
    }
    return yaml;
}

// Configurations read as the user wrote them, printed with every password masked, and
// hostile files ending in their message with status 1. The print cases end at the Redis
// connection (nothing listens on its port).
TEST(QavtorConfig, ReadAsWrittenAndPrintedMasked) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.File("conf"));
    testsupport::ClosedPort closed_redis;  // the print cases end at this Redis address
    const std::string redis = closed_redis.Addr();
    const std::string stamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    std::string wide = R"({"PrintConfig":true,"Redis":{"Addrs":[")" + redis + R"("]},)";
    // One level of 100000 keys: large but shallow. It must still be read and printed, so the depth
    // bounds must not limit breadth.
    for (int i = 0; i < 100000; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += R"("WellModelId":"wide"})";
    struct Case {
        std::string file, content;
        std::map<std::string, std::string> env;
        std::vector<std::string> printed;  // texts the print holds; empty: start-up fails on the file
        std::vector<std::string> absent;   // texts neither output holds
        std::string error;                 // pattern of standard error when start-up fails on the file
    };
    // Cases that check numbers expect leading zeros read as decimal ("08080" becomes 8080) and an
    // environment key (ORACLE.PORT) overriding the file. They also expect 1e20 printed as whole
    // digits. In the secrets cases, a password holding ?#@/ is masked up to the last @ before the
    // host. The "bomb" case expands g to 9^7 = 4782969 values, far past the 100000 bound.
    const std::vector<Case> cases = {
        {"ini.ini",
         "PrintConfig = true\n[oracle]\nport = 08080\n[redis]\naddrs = " + redis + "\n",
         {},
         {"\"Port\": 8080"},
         {},
         ""},
        {"env.json",
         R"({"PrintConfig":true,"Oracle":{"Port":1},"Redis":{"Addrs":[")" + redis + R"("]}})",
         {{"ORACLE.PORT", "01521"}},
         {"\"Port\": 1521"},
         {},
         ""},
        {"merge.yaml",
         "PrintConfig: true\nbase: &b {Host: merged-host, Port: 01521}\nOracle: {<<: *b, Username: own}\n"
         "Redis: {Addrs: [" +
             redis + "]}\n",
         {},
         {"\"Host\": \"merged-host\",\n  \"Port\": 1521,\n  \"Username\": \"own\""},
         {},
         ""},
        {"secrets.json",
         R"({"PrintConfig":true,"Redis":{"Addrs":[")" + redis +
             R"("]},"Mongo":{"Addr":"mongodb://u:p?#@/x@h1,h2/db?w=1"},)"
             R"("TSDB":{"Taos":{"Addr":"root:t?#@/x@http(h:6041)/db"},"Influx":{"Addr":"http://u:i?#@/x@h:8086"}},)"
             R"("API":{"Host":"u:SECRETAPI@127.0.0.1:1"}})",
         {},
         {"\"Addr\": \"mongodb://u:******@h1,h2/db?w=1\"", "\"Addr\": \"root:******@http(h:6041)/db\"",
          "\"Addr\": \"http://u:******@h:8086\"", "\"Host\": \"u:******@127.0.0.1:1\""},
         {"?#@/x", "SECRETAPI"},
         ""},
        {"taos-slashes.json",
         R"({"PrintConfig":true,"Redis":{"Addrs":[")" + redis +
             R"("]},"TSDB":{"Taos":{"Addr":"root://S3cretPw@http(127.0.0.1:6041)/demo"}}})",
         {},
         {"\"Addr\": \"root:******@http(127.0.0.1:6041)/demo\""},
         {"S3cretPw"},
         ""},
        {"taos-scheme.yaml",
         "PrintConfig: true\nRedis: {Addrs: [" + redis +
             "]}\nTSDB: {Taos: {Addr: 'root:S3cret://Pw@http(h:6041)/demo'}}\nMongo: {Addr: "
             "'root://S3cretPw@h:27017'}\n",
         {},
         {"\"Addr\": \"root:******@http(h:6041)/demo\"", "\"Addr\": \"root:******@h:27017\""},
         {"S3cret"},
         ""},
        {"number-json.json",
         R"({"PrintConfig":true,"WellModelId":1e20,"Redis":{"Addrs":[")" + redis + R"("]}})",
         {},
         {"\"WellModelId\": \"100000000000000000000\""},
         {"e+20"},
         ""},
        {"number-toml.toml",
         "PrintConfig = true\nWellModelId = 1e20\n[Redis]\nAddrs = [\"" + redis + "\"]\n",
         {},
         {"\"WellModelId\": \"100000000000000000000\""},
         {"e+20"},
         ""},
        {"tower.yaml",
         AliasTower(),
         {},
         {},
         {},
         "Fatal error config file:  While parsing config: .*nesting deeper than 256 levels\n$"},
        {"wide.json", wide, {}, {"\"WellModelId\": \"wide\""}, {}, ""},
        {"deep.hcl",
         Repeat("a {", 50000) + Repeat("}", 50000),
         {},
         {},
         {},
         R"(Fatal error config file:  While parsing config: At 1:\d+: nesting deeper than 256 levels\n$)"},
        {"deep.properties",
         Repeat("a.", 50000) + "a=1\n",
         {},
         {},
         {},
         R"(Fatal error config file:  While parsing config: line 1: nesting deeper than 256 levels\n$)"},
        {"utf8.ini",
         "[oracle]\nport = 1\xff\n",
         {},
         {},
         {"\xff"},
         "unable to decode into struct:  'Oracle.Port' expected an integer, got string '1\xEF\xBF\xBD'\n$"},
        {"bomb.yaml",
         "a: &a [x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
         "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
         "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\ng: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]\n",
         {},
         {},
         {},
         "Fatal error config file:  While parsing config: .*aliases expand to more than 100000 values\n$"},
        {"fifo.json", "", {}, {}, {}, "Fatal error config file:  read .*/conf/fifo.json: not a regular file\n$"},
        {"zero.json", "", {}, {}, {}, "Fatal error config file:  read .*/conf/zero.json: not a regular file\n$"},
    };
    // These two get no content. Opening the FIFO to read would wait for a writer, and the symlink
    // leads to an endless device. The expected message shows both are refused as not regular
    // files, the link judged by its target.
    ASSERT_EQ(::mkfifo(dir.File("conf/fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.File("conf/zero.json"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Writing to the FIFO would block the test itself until a reader came, so empty content
        // means leave the file alone.
        if (!c.content.empty()) testsupport::WriteFile(dir.File("conf/" + c.file), c.content);
        ProcessOptions o;
        o.argv = {QAVTOR_BINARY, "-c", "conf/" + c.file};
        o.cwd = dir.Path();
        o.env = c.env;
        RunResult r = testsupport::Run(o, 20s);
        // Print cases end at the Redis ping, so only the printed texts are checked, not the
        // status.
        for (const auto& text : c.printed) EXPECT_NE(r.out.find(text), std::string::npos) << r.out.substr(0, 3000);
        // Secrets must stay out of error lines as well as the print, so absent texts are checked
        // in both outputs.
        for (const auto& text : c.absent) {
            EXPECT_EQ(r.out.find(text), std::string::npos) << r.out.substr(0, 3000);
            EXPECT_EQ(r.err.find(text), std::string::npos) << r.err.substr(0, 3000);
        }
        // An empty `printed` marks a file that start-up rejects. Nothing may reach standard
        // output, and standard error must be the stamped message alone.
        if (c.printed.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(std::regex_search(r.err, std::regex(stamp + c.error))) << r.err.substr(0, 3000);
        }
    }
}

}  // namespace
