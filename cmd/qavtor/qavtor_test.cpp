// The qavtor binary: command line, configuration failures and the signal loop.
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
        EXPECT_EQ(r.status, 0);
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

// Polls a file until it holds text.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (testsupport::ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// True once the process blocks SIGTERM (its signal subscription is in place).
bool WaitForBlockedSignals(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

const char* kConfig = R"({"RunMode": "debug", "PrintConfig": true, "Oracle": {"Password": "oracle-secret"},
                          "Log": {"Level": 4, "Output": "stdout"}})";

struct Started {
    testsupport::TempDir dir;
    testsupport::Process proc;
    std::string out, err;

    // Starts qavtor on conf/app.json; with a FIFO in place of the file, start-up waits in
    // the configuration read until Release.
    explicit Started(bool hold) : out(dir.File("out.txt")), err(dir.File("err.txt")) {
        std::filesystem::create_directories(dir.File("conf"));
        if (hold) {
            EXPECT_EQ(::mkfifo(dir.File("conf/app.json").c_str(), 0600), 0);
        } else {
            testsupport::WriteFile(dir.File("conf/app.json"), kConfig);
        }
        ProcessOptions o;
        o.argv = {QAVTOR_BINARY, "-c", dir.File("conf/app.json")};
        o.stdout_path = out;
        o.stderr_path = err;
        proc = testsupport::Process(o);
    }
    void Release() {
        int fd = ::open(dir.File("conf/app.json").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string text = kConfig;
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
};

// Signals that arrive during start-up wait until Init is done; one waits, the others are
// dropped. The start message goes to standard error before the Log section applies; later
// lines follow the Log section (standard output here).
TEST(QavtorLifecycle, SignalsDuringStartUpWaitForInit) {
    Started s(true);
    ASSERT_TRUE(WaitForBlockedSignals(s.proc.Pid(), 5s));
    s.proc.Signal(SIGHUP);
    std::this_thread::sleep_for(100ms);
    s.proc.Signal(SIGTERM);  // dropped: the hangup already waits
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testsupport::ReadFile(s.out), "") << "nothing handled before Init";
    s.Release();

    ASSERT_TRUE(WaitForText(s.out, "接收到信号[hangup]", 5s)) << testsupport::ReadFile(s.err);
    std::string err = testsupport::ReadFile(s.err);
    EXPECT_NE(
        err.find("服务启动，运行模式：debug，版本号：" QAVTOR_VERSION "，进程号：" + std::to_string(s.proc.Pid())),
        std::string::npos)
        << err;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(s.proc.Running()) << "hangup is only logged and the dropped SIGTERM never arrived";

    s.proc.Signal(SIGTERM);
    EXPECT_EQ(s.proc.Wait(10s), 0);
    std::string out = testsupport::ReadFile(s.out);
    EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos) << out;
    EXPECT_EQ(out.find("oracle-secret"), std::string::npos) << out;
    size_t term = out.find("接收到信号[terminated]");
    ASSERT_NE(term, std::string::npos) << out;
    EXPECT_NE(out.find("服务退出", term), std::string::npos) << out;
    EXPECT_EQ(out.find("接收到信号[terminated]", term + 1), std::string::npos) << "the dropped signal is not logged";
}

TEST(QavtorLifecycle, InterruptAndQuitEndWithStatusZero) {
    for (auto [sig, name] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGQUIT, "quit"}}) {
        SCOPED_TRACE(name);
        Started s(false);
        ASSERT_TRUE(WaitForText(s.err, "服务启动", 5s));
        s.proc.Signal(sig);
        EXPECT_EQ(s.proc.Wait(10s), 0);
        std::string out = testsupport::ReadFile(s.out);
        EXPECT_NE(out.find(std::string("接收到信号[") + name + "]"), std::string::npos) << out;
        EXPECT_NE(out.find("服务退出"), std::string::npos) << out;
    }
}

}  // namespace
