// The qavtor binary: command line and configuration failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::RunResult;

RunResult Qavtor(std::vector<std::string> args, const std::string& cwd = "") {
    ProcessOptions o;
    o.argv = {QAVTOR_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    return testsupport::Run(o, 20s);
}

std::string HelpText() { return Qavtor({"--help"}).out; }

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
            EXPECT_NE(r.err.find("__main__"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(QAVTOR_VERSION), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("服务启动"), std::string::npos) << "nothing started";
        }
    }
}

TEST(QavtorCommandLine, HelpTopics) {
    RunResult unknown = Qavtor({"-c", "x.json", "help", "nosuch"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "No help topic for 'nosuch'\n");

    RunResult topic = Qavtor({"-c", "x.json", "help", "help"});
    EXPECT_EQ(topic.status, 0);
    EXPECT_NE(topic.out.find("Shows a list of commands or help for one command"), std::string::npos) << topic.out;
}

TEST(QavtorConfig, FailuresEndWithStatusOne) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.File("conf"));
    testsupport::WriteFile(dir.File("conf/app.json"), R"({"Oracle": {"Port": "port"}})");
    testsupport::WriteFile(dir.File("conf/bad.json"), R"({"Oracle": )");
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
        RunResult r = Qavtor({"-c", c.path}, dir.Path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.pattern))) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
