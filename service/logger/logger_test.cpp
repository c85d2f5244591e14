/*
 * Exercises the process-wide logger by pointing its output at an in-memory Capture in SetUp and
 * restoring the defaults in TearDown, since every setting is shared state that would otherwise
 * leak between tests. Expected lines are compared with the leading time pair stripped. The tests
 * cover text quoting and field order, level filtering, JSON lines, context fields, and the fact
 * that suppressed levels format nothing. They also check that lines stay whole across threads and
 * through a real pipe on standard output. Fatal is exercised both through a throwing exit seam and
 * in death tests that run in a child process.
 */
#include "service/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "service/util/stdio/stdio.h"

namespace logger = service::logger;

namespace {

// Keeps every line under its own lock, because many threads write at once, and returns `fail` from
// each write so a test can make writes fail.
struct Capture : logger::Writer {
    service::Error Write(std::string_view line) override {
        std::lock_guard<std::mutex> lock(mu);
        lines.emplace_back(line);
        return fail;
    }
    // Returns a copy so the caller reads it without holding the lock.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mu);
        return lines;
    }
    std::mutex mu;
    std::vector<std::string> lines;
    service::Error fail;
};

// Routes the process logger into a capture for one test and restores the defaults after.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger::SetOutput(out);
        logger::SetLevel(logger::kInfo);
        logger::SetFormatter("");
        // The expected WithContext lines contain this version.
        logger::SetVersion("v3.0.3");
    }
    void TearDown() override {
        logger::SetOutput(logger::Stderr());
        logger::SetLevel(logger::kInfo);
        logger::SetFormatter("");
        logger::SetVersion("");
    }
    // The line without its leading time pair, which is checked on its own.
    std::string Last() {
        auto lines = out->Lines();
        if (lines.empty()) return "<none>";
        std::string line = lines.back();
        static const std::regex kTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
        std::smatch m;
        if (!std::regex_search(line, m, kTime)) return "<no time> " + line;
        return m.suffix();
    }
    std::shared_ptr<Capture> out = std::make_shared<Capture>();
};

}  // namespace

TEST_F(LoggerTest, TextValuesBareOrQuoted) {
    struct Case {
        std::string value;
        std::string written;
    };
    // A value that needs no quoting is written bare, and an empty value leaves nothing after "v=".
    const Case cases[] = {
        {"", ""},
        {"Az09-._/@^+", "Az09-._/@^+"},
        {"a b", R"("a b")"},
        {"k=v", R"("k=v")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
        // Controls without a letter escape are \u escapes; a byte outside UTF-8 stays \x.
        {std::string("\x01\x7f\x1b[0m\0", 7), R"("\u0001\u007f\u001b[0m\u0000")"},
        {"\a\b\f\v\xC2\x85", R"("\a\b\f\v\u0085")"},
        {"bad\xff", R"("bad\xff")"},
        {"项目[default]启动失败", R"("项目[default]启动失败")"},
        {"nb\xC2\xA0sp\xE2\x80\x8B", R"("nb\u00a0sp\u200b")"},
    };
    for (const auto& c : cases) {
        logger::Log(logger::kInfo, "m", {{"v", c.value}});
        EXPECT_EQ(Last(), "level=info msg=m v=" + c.written + "\n") << c.value;
    }
}

TEST_F(LoggerTest, TextLineOrderLevelsAndEmptyMessage) {
    // The empty message drops the msg pair, and the keys sort by byte: 'B' (0x42), then '_'
    // (0x5F), then 'b' (0x62).
    logger::Log(logger::kWarning, "", {{"b", "2"}, {"B", "1"}, {"_a", "0"}});
    EXPECT_EQ(Last(), "level=warning B=1 _a=0 b=2\n");
    logger::Errorf("服务启动，运行模式：{}", "debug");
    // Non-ASCII bytes force quotes, but the characters themselves are written unescaped.
    EXPECT_EQ(Last(), "level=error msg=\"服务启动，运行模式：debug\"\n");

    // Debug (5) is above the info level (4), so the count stays at the two lines written so far.
    logger::Debugf("hidden");
    EXPECT_EQ(out->Lines().size(), 2u);
    logger::SetLevel(-1);  // every level
    logger::Log(logger::kTrace, "t");
    EXPECT_EQ(Last(), "level=trace msg=t\n");
    // Level 0 lets only panic through: Errorf (2) writes nothing, and the next line is the panic
    // one.
    logger::SetLevel(0);
    logger::Errorf("hidden");
    logger::Log(logger::kPanic, "p");
    EXPECT_EQ(Last(), "level=panic msg=p\n");
}

TEST_F(LoggerTest, JSONLines) {
    // Only the exact lower-case "json" selects JSON, so "JSON" still gives text lines.
    logger::SetFormatter("JSON");
    logger::Infof("x");
    EXPECT_EQ(Last(), "level=info msg=x\n");

    logger::SetFormatter("json");
    logger::WithContext(logger::NewTagContext(service::Context::Background(), "a<b>&"))
        .Infof("接收到信号[{}]", "interrupt");
    std::string line = out->Lines().back();
    static const std::regex kLine(
        R"re(^\{"level":"info","msg":"接收到信号\[interrupt\]","tag":"a\\u003cb\\u003e\\u0026","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","version":"v3\.0\.3"\}\n$)re");
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;

    // JSON keeps an empty msg, and "zz" sorts after "version", so it closes the object with its
    // newline escaped.
    logger::Log(logger::kError, "", {{"a", "1"}, {"zz", "\n"}});
    line = out->Lines().back();
    EXPECT_EQ(line.rfind(R"({"a":"1","level":"error","msg":"","time":")", 0), 0u) << line;
    EXPECT_NE(line.find(R"(","zz":"\n"})"), std::string::npos) << line;
}

TEST_F(LoggerTest, WithContextFields) {
    auto tagged = logger::NewTagContext(service::Context::Background(), "__main__");
    EXPECT_EQ(logger::FromTagContext(tagged), "__main__");
    logger::WithContext(tagged).Infof("服务退出");
    EXPECT_EQ(Last(), "level=info msg=\"服务退出\" tag=__main__ version=v3.0.3\n");

    logger::SetVersion("");
    logger::WithContext().Info("m");
    EXPECT_EQ(Last(), "level=info msg=m version=\n");

    // A text under a public key of the same name is not a context field.
    auto other = service::Context::Background().WithValue(std::string("tag"), std::string("x"));
    // Only "version" is present, and it is empty after the SetVersion("") above.
    EXPECT_EQ(logger::WithContext(other).Fields(), (std::map<std::string, std::string>{{"version", ""}}));

    service::Error cause = service::errors::New("boom");
    auto full = logger::WithFieldsForTest(tagged, "t1", "u1", cause);
    auto fields = logger::WithContext(full).Fields();
    EXPECT_EQ(fields["trace_id"], "t1");
    EXPECT_EQ(fields["user_id"], "u1");
    EXPECT_EQ(fields["tag"], "__main__");
    EXPECT_EQ(fields["stack"], cause.Verbose());
    EXPECT_EQ(logger::FromStackContext(full), cause);

    // Empty ids and an empty error add no fields, which leaves only "version" and a size of 1.
    auto empty = logger::WithFieldsForTest(service::Context::Background(), "", "", {});
    EXPECT_EQ(logger::WithContext(empty).Fields().size(), 1u);
}

TEST_F(LoggerTest, LevelIsReadWhenTheLineIsWritten) {
    auto entry = logger::WithContext();
    logger::SetLevel(logger::kError);
    // The entry was made at info level, but the level is read at write time, so this line is
    // dropped.
    entry.Infof("dropped");
    entry.Errorf("kept {}", 1);
    ASSERT_EQ(out->Lines().size(), 1u);
    EXPECT_EQ(Last(), "level=error msg=\"kept 1\" version=v3.0.3\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logger::Infof("thread {} line {}", t, i);
        });
    }
    for (auto& th : threads) th.join();
    auto lines = out->Lines();
    // 8 threads times 200 lines each makes 1600.
    ASSERT_EQ(lines.size(), 1600u);
    // The first newline must be the line's last byte, so no line was split or joined with another.
    for (const auto& l : lines) ASSERT_EQ(l.find('\n'), l.size() - 1);
}

namespace {
int g_exit_status = -1;
// Records the status and throws, so Fatal unwinds back to the test instead of ending the process.
[[noreturn]] void ThrowingExit(int status) {
    g_exit_status = status;
    throw std::runtime_error("exit");
}
}  // namespace

namespace {
// Counts how often it is formatted.
struct Counted {
    int* formatted;
};
}  // namespace

// Inherits string_view parsing so "{}" parses, and counts each time fmt formats the value.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

// A line of a level that is off costs no formatting, through every formatted function.
TEST_F(LoggerTest, SuppressedLevelsFormatNothing) {
    int formatted = 0;
    const Counted c{&formatted};
    auto entry = logger::WithContext();
    // Debug, info and warning are all above error, so none of the five calls formats; the two
    // Errorf calls that follow each format once, giving 2.
    logger::SetLevel(logger::kError);
    logger::Debugf("{}", c);
    logger::Infof("{}", c);
    entry.Debugf("{}", c);
    entry.Infof("{}", c);
    entry.Warnf("{}", c);
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(out->Lines().empty());
    logger::Errorf("{}", c);
    entry.Errorf("{}", c);
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(out->Lines().size(), 2u);

    // At panic level, fatal (1) is suppressed, so Fatalf passes an empty message without
    // formatting, yet the exit seam still receives 1.
    logger::SetLevel(logger::kPanic);
    logger::SetExitFunctionForTest(&ThrowingExit);
    EXPECT_THROW(logger::Fatalf("{}", c), std::runtime_error);
    logger::SetExitFunctionForTest(nullptr);
    EXPECT_EQ(g_exit_status, 1);
    EXPECT_EQ(formatted, 2);
}

// Eight tasks write 23 KB lines to standard output, half through the logger and half as the
// statement echo does, while a slow reader drains the pipe: every line arrives whole.
TEST_F(LoggerTest, LongLinesOfEveryWriterOfStandardOutputStayWhole) {
    constexpr int kWriters = 8;
    constexpr int kLines = 8;
    // 23000-byte lines are far beyond the pipe's atomic write size (PIPE_BUF), so the kernel alone
    // would not keep them whole; only the shared stdio lock can.
    constexpr size_t kFill = 23000;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The real standard output is saved; fd 1 is then pointed at the pipe, and fds[1] is closed so
    // fd 1 is the only write end left.
    int saved = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    std::string got;
    // Reads 4096 bytes at a time and sleeps 200 µs between reads, so the pipe fills and writers
    // block in the middle of a line. EINTR is retried, and 0 means every write end is closed.
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // The logger now writes through the same stdio stream as the odd-numbered writers.
    logger::SetOutput(logger::Stdout());
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([t] {
            // Each writer's fill letter is 'A'+t, which identifies it; for example, writer 3
            // writes 'D'.
            const std::string fill(kFill, static_cast<char>('A' + t));
            for (int i = 0; i < kLines; ++i) {
                if (t % 2 == 0) {
                    logger::Infof("{}", fill);
                } else {
                    (void)service::stdio::Write(service::stdio::kOut, "[SQL] " + fill + "\n");
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    ::dup2(saved, 1);  // drops the pipe's last write end, so the reader comes to its end
    ::close(saved);
    reader.join();
    ::close(fds[0]);

    // The logger's 23000 letters need no quoting, so the bare value follows "msg=" directly.
    static const std::regex kLoggerHead(R"re(^time="[^"]+" level=info msg=$)re");
    std::vector<int> whole(kWriters);
    std::string_view rest = got;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        ASSERT_NE(end, std::string_view::npos) << "a line without its end";
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // The last byte names the writer; for example, a line ending in 'C' gives 'C' - 'A' = 2.
        int t = line.empty() ? -1 : line.back() - 'A';
        ASSERT_TRUE(t >= 0 && t < kWriters) << line.substr(0, 100);
        const std::string fill(kFill, line.back());
        // If the line ends with 23000 copies of its own letter, no other writer's bytes were
        // spliced into its fill.
        ASSERT_TRUE(line.ends_with(fill)) << "a line of writer " << t << " mixed with another";
        std::string head(line.substr(0, line.size() - kFill));
        if (t % 2 == 0) {
            ASSERT_TRUE(std::regex_match(head, kLoggerHead)) << head.substr(0, 100);
        } else {
            ASSERT_EQ(head, "[SQL] ");
        }
        ++whole[t];
    }
    // Each of the 8 writers must have delivered exactly 8 whole lines.
    EXPECT_EQ(whole, std::vector<int>(kWriters, kLines));
}

// Runs in a child process. Both failed writes must be reported on standard error, and both lines
// must still have reached Capture, in which case the child exits 0 rather than 3.
TEST(LoggerDeathTest, FailedWriteIsReportedOnStandardError) {
    EXPECT_EXIT(
        {
            auto out = std::make_shared<Capture>();
            out->fail = service::errors::Plain("disk full");
            logger::SetOutput(out);
            logger::Infof("x");
            logger::Infof("y");
            std::_Exit(out->Lines().size() == 2 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "Failed to write to log, disk full\n.*Failed to write to log, disk full");
}

// At level 0 the fatal line is suppressed, so standard error stays empty but the status is still
// 1; the second call has fatal enabled and writes the line.
TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOneEvenWhenSuppressed) {
    EXPECT_EXIT(
        {
            logger::SetLevel(0);
            logger::Fatalf("MQTT Lost错误: {}", "gone");
        },
        ::testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(logger::Fatalf("MQTT Lost错误: {}", "gone"), ::testing::ExitedWithCode(1),
                "level=fatal msg=\"MQTT Lost错误: gone\"");
}

// The fatal line is written before the exit seam runs, so Last() sees it after the throw.
TEST_F(LoggerTest, FatalCallsTheExitSeamAfterWriting) {
    logger::SetExitFunctionForTest(&ThrowingExit);
    EXPECT_THROW(logger::Fatalf("bye {}", 1), std::runtime_error);
    logger::SetExitFunctionForTest(nullptr);
    EXPECT_EQ(g_exit_status, 1);
    EXPECT_EQ(Last(), "level=fatal msg=\"bye 1\"\n");
}
