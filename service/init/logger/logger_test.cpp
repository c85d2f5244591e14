#include "service/init/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <limits>

#include "service/init/logger/rotating_file.h"
#include "service/logger/logger.h"
#include "testing/support/process.h"

namespace logger = service::logger;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Sends what the process writes to one of its standard streams into a file while it lives.
class Redirect {
  public:
    Redirect(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        saved_ = ::dup(fd_);
        int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(f, fd_);
        ::close(f);
    }
    ~Redirect() { Restore(); }
    std::string Text() {
        Restore();
        return testsupport::ReadFile(path_);
    }

  private:
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_;
    std::string path_;
    int saved_ = -1;
};

struct Capture : logger::Writer {
    service::Error Write(std::string_view line) override {
        text += line;
        return {};
    }
    std::string text;
};

system_clock::time_point Local(int year, int mon, int day, int hour, int min, int sec = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

void SetMtime(const std::string& path, system_clock::time_point t) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

logger::RotatingFileOptions Options(int rotation_minutes, int64_t size = 0, uint64_t count = 0,
                                    std::chrono::seconds max_age = {}) {
    logger::RotatingFileOptions o;
    o.rotation_time = std::chrono::minutes(rotation_minutes);
    o.rotation_size = size;
    o.rotation_count = count;
    o.max_age = max_age;
    return o;
}

std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// The names in a folder, in byte order.
std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    return left;
}

// A writer under a temporary folder whose clock the test sets.
class RotatingFileTest : public ::testing::Test {
  protected:
    std::shared_ptr<logger::RotatingFile> Make(logger::RotatingFileOptions options, std::string pattern = {}) {
        options.link_name = link;
        options.clock = [this] { return system_clock::time_point(system_clock::duration(now.load())); };
        if (pattern.empty()) pattern = link + ".%Y%m%d%H%M";
        auto res = logger::RotatingFile::New(pattern, std::move(options));
        EXPECT_FALSE(res.err) << res.err.Text();
        return res.value;
    }
    void SetNow(system_clock::time_point t) { now = t.time_since_epoch().count(); }
    void WriteLine(logger::RotatingFile& w, const std::string& line) {
        service::Error err = w.Write(line);
        EXPECT_FALSE(err) << err.Text();
    }

    testsupport::TempDir dir;
    std::string logs = dir.File("logs");
    std::string link = logs + "/svc.log";
    std::atomic<system_clock::rep> now{Local(2024, 3, 15, 8, 17, 30).time_since_epoch().count()};
};

}  // namespace

TEST_F(RotatingFileTest, NamesFilesByPeriodAndLinksTheCurrentOne) {
    struct Case {
        int rotation_minutes;
        system_clock::time_point at;
        std::string suffix;
    };
    const Case cases[] = {
        {60, Local(2024, 3, 15, 8, 17, 30), ".202403150800"},
        {15, Local(2024, 3, 15, 8, 17, 30), ".202403150815"},
        {24 * 60, Local(2024, 3, 15, 8, 17, 30), ".202403150000"},
        {0, Local(2024, 3, 15, 8, 17, 59), ".202403150817"},
    };
    for (const auto& c : cases) {
        SetNow(c.at);
        auto w = Make(Options(c.rotation_minutes));
        WriteLine(*w, "one\n");
        EXPECT_EQ(w->CurrentFileName(), link + c.suffix);
        EXPECT_EQ(LinkTarget(link), "svc.log" + c.suffix);
    }
    // The directory made on the way has permission 0755 and the file 0644 (less the umask).
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    ASSERT_EQ(::stat((link + ".202403150800").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(RotatingFileTest, SwitchesOnNewPeriodAndAppends) {
    fs::create_directories(logs);
    testsupport::WriteFile(logs + "/svc.log.202403150800", "old\n");
    auto w = Make(Options(60));
    WriteLine(*w, "a\n");
    SetNow(Local(2024, 3, 15, 8, 59, 59));
    WriteLine(*w, "b\n");
    SetNow(Local(2024, 3, 15, 9, 0, 0));
    WriteLine(*w, "c\n");
    EXPECT_EQ(testsupport::ReadFile(link + ".202403150800"), "old\na\nb\n");
    EXPECT_EQ(testsupport::ReadFile(link + ".202403150900"), "c\n");
    EXPECT_EQ(LinkTarget(link), "svc.log.202403150900");
    EXPECT_EQ(testsupport::ReadFile(link), "c\n");
}

TEST_F(RotatingFileTest, GenerationsBySize) {
    auto w = Make(Options(60, 10));
    WriteLine(*w, "0123456789\n");  // reaches the limit
    WriteLine(*w, "g1\n");
    WriteLine(*w, "g1 again..\n");
    WriteLine(*w, "g2\n");
    EXPECT_EQ(testsupport::ReadFile(link + ".202403150800"), "0123456789\n");
    EXPECT_EQ(testsupport::ReadFile(link + ".202403150800.1"), "g1\ng1 again..\n");
    EXPECT_EQ(testsupport::ReadFile(link + ".202403150800.2"), "g2\n");
    EXPECT_EQ(LinkTarget(link), "svc.log.202403150800.2");
    SetNow(Local(2024, 3, 15, 9, 5));  // a new period starts again at its plain name
    WriteLine(*w, "n\n");
    EXPECT_EQ(w->CurrentFileName(), link + ".202403150900");
}

// A writer that comes to a period with generations on disk (started again inside it) goes on
// in the highest one, and the next generation goes above it, so the count keeps the newest lines.
TEST_F(RotatingFileTest, RestartInsideAPeriodGoesOnInItsHighestGeneration) {
    fs::create_directories(logs);
    const std::string base = link + ".202403150800";
    testsupport::WriteFile(base, "full base.\n");
    testsupport::WriteFile(base + ".5", "five\n");
    auto w = Make(Options(60, 10, 2));
    WriteLine(*w, "a\n");
    WriteLine(*w, "0123456789\n");  // reaches the limit
    w->WaitCleanupForTest();
    WriteLine(*w, "b\n");
    w->WaitCleanupForTest();
    EXPECT_EQ(testsupport::ReadFile(base + ".5"), "five\na\n0123456789\n");
    EXPECT_EQ(testsupport::ReadFile(link), "b\n");
    EXPECT_EQ(Listing(logs), (std::vector<std::string>{"svc.log", "svc.log.202403150800.5", "svc.log.202403150800.6"}));
}

TEST_F(RotatingFileTest, CleanupByAgeDefaultsToSevenDays) {
    fs::create_directories(logs);
    auto t = Local(2024, 3, 15, 8, 17, 30);
    const std::string old_file = link + ".202403070800";
    const std::string recent = link + ".202403090800.1";
    const std::string lock = link + ".202401010000_lock";
    const std::string other = logs + "/other.log";
    for (const auto& f : {old_file, recent, lock, other}) {
        testsupport::WriteFile(f, "x\n");
        SetMtime(f, t - std::chrono::hours(24 * 8));
    }
    SetMtime(recent, t - std::chrono::hours(24 * 6));
    auto w = Make(Options(60));
    WriteLine(*w, "a\n");
    w->WaitCleanupForTest();
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(link + ".202403150800"));
}

TEST_F(RotatingFileTest, CleanupByCountKeepsTheNewestNames) {
    fs::create_directories(logs);
    for (const char* stamp : {"202403150500", "202403150600", "202403150700"}) {
        testsupport::WriteFile(link + "." + stamp, "x\n");
    }
    auto w = Make(Options(60, 0, 2));
    WriteLine(*w, "a\n");
    w->WaitCleanupForTest();
    EXPECT_EQ(Listing(logs), (std::vector<std::string>{"svc.log", "svc.log.202403150700", "svc.log.202403150800"}));
}

// Thirty lines of one period, each switching generations: the clean-up keeps the newest three
// by generation number (.10 after .9), so the link resolves after every line and holds it. The
// same holds when the pattern goes on after its time fields.
TEST_F(RotatingFileTest, CleanupByCountOrdersGenerationsByNumber) {
    for (const std::string tail : {"", ".log"}) {
        fs::remove_all(logs);
        auto w = Make(Options(60, 100, 3), link + ".%Y%m%d%H%M" + tail);
        for (int i = 0; i < 30; ++i) {
            std::string line = fmt::format("line {:02} {}\n", i, std::string(100, 'x'));
            WriteLine(*w, line);
            w->WaitCleanupForTest();
            ASSERT_EQ(testsupport::ReadFile(link), line) << i << " " << LinkTarget(link);
        }
        const std::string base = "svc.log.202403150800" + tail;
        EXPECT_EQ(Listing(logs), (std::vector<std::string>{"svc.log", base + ".27", base + ".28", base + ".29"}));
        EXPECT_EQ(LinkTarget(link), base + ".29");
    }
}

// A writer started again inside a period whose file is older than the maximum age appends to
// that file and keeps it; older periods still go by age.
TEST_F(RotatingFileTest, ReopenedFileOfThePeriodIsKeptWhateverItsAge) {
    fs::create_directories(logs);
    auto t = Local(2024, 3, 15, 8, 17, 30);
    const std::string day = link + ".202403150000";
    const std::string yesterday = link + ".202403140000";
    testsupport::WriteFile(day, "before\n");
    SetMtime(day, t - std::chrono::hours(2));
    testsupport::WriteFile(yesterday, "y\n");
    SetMtime(yesterday, t - std::chrono::hours(9));
    auto w = Make(Options(24 * 60, 0, 0, std::chrono::minutes(60)));
    WriteLine(*w, "after\n");
    w->WaitCleanupForTest();
    WriteLine(*w, "later\n");
    EXPECT_EQ(testsupport::ReadFile(link), "before\nafter\nlater\n");
    EXPECT_FALSE(fs::exists(yesterday));
}

// Files beside the log that the writer did not name are neither counted nor removed, whatever
// their name order or age.
TEST_F(RotatingFileTest, CleanupLeavesFilesItDidNotName) {
    const std::vector<std::string> users = {"svc.log.old", "svc.log.old.2", "svc.log.202403150800.bak", "svc.log.2024",
                                            "svc.log.202403150800.01"};
    struct Case {
        uint64_t count;
        std::chrono::seconds max_age;
    };
    for (const Case& c : {Case{1, {}}, Case{2, {}}, Case{0, std::chrono::minutes(1)}}) {
        fs::remove_all(logs);
        fs::create_directories(logs);
        for (const auto& f : users) {
            testsupport::WriteFile(logs + "/" + f, "mine\n");
            SetMtime(logs + "/" + f,
                     system_clock::time_point(system_clock::duration(now.load())) - std::chrono::hours(24 * 30));
        }
        auto w = Make(Options(60, 0, c.count, c.max_age));
        WriteLine(*w, "a\n");
        w->WaitCleanupForTest();
        WriteLine(*w, "b\n");
        EXPECT_EQ(testsupport::ReadFile(link), "a\nb\n") << c.count;
        for (const auto& f : users) EXPECT_TRUE(fs::exists(logs + "/" + f)) << f << " " << c.count;
    }
}

TEST_F(RotatingFileTest, RefusesBadSettings) {
    struct Case {
        std::string pattern;
        logger::RotatingFileOptions options;
        std::string error_start;
    };
    const Case cases[] = {
        {"x.%Y", Options(0, 0, 3, std::chrono::minutes(10)), "options MaxAge and RotationCount cannot be both set"},
        {"x.%Q%Y", Options(0), "invalid strftime pattern"},
        {"x.%Y%", Options(0), "invalid strftime pattern"},
    };
    for (const auto& c : cases) {
        auto res = logger::RotatingFile::New(c.pattern, c.options);
        ASSERT_TRUE(res.err) << c.pattern;
        EXPECT_EQ(res.err.Text().rfind(c.error_start, 0), 0u) << res.err.Text();
        EXPECT_EQ(res.value, nullptr);
    }
    // Negative limits count as none, so this is the age default rather than a refusal.
    auto ok = logger::RotatingFile::New("x.%Y", Options(0, -1, 2, std::chrono::minutes(-5)));
    EXPECT_FALSE(ok.err);
}

TEST_F(RotatingFileTest, FailedOpenFailsThatWriteAndIsRetried) {
    testsupport::WriteFile(logs, "a file where the folder should be");
    auto w = Make(Options(60));
    EXPECT_TRUE(w->Write("lost\n"));
    fs::remove(logs);
    WriteLine(*w, "kept\n");
    EXPECT_EQ(testsupport::ReadFile(link + ".202403150800"), "kept\n");
}

TEST_F(RotatingFileTest, FailedSwitchIsReportedAndLoggingGoesOn) {
    fs::create_directories(logs);
    testsupport::WriteFile(link + ".202403150800_lock", "");
    auto w = Make(Options(60));
    Redirect err(2, dir.File("stderr"));
    WriteLine(*w, "a\n");
    std::string text = err.Text();
    EXPECT_EQ(text.rfind("failed to rotate: ", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(testsupport::ReadFile(link + ".202403150800"), "a\n");
    EXPECT_TRUE(fs::exists(link + ".202403150800_lock"));  // not ours: left alone
}

// ---- NewLogger -----------------------------------------------------------------

class NewLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { logger::SetOutput(kept); }
    void TearDown() override {
        logger::SetOutput(logger::Stderr());
        logger::SetLevel(logger::kInfo);
        logger::SetFormatter("");
    }
    testsupport::TempDir dir;
    std::shared_ptr<Capture> kept = std::make_shared<Capture>();
};

TEST_F(NewLoggerTest, OutputChoiceIsCaseSensitive) {
    struct Case {
        std::string output;
        std::string where;  // "stdout", "stderr" or "kept"
    };
    const Case cases[] = {
        {"stdout", "stdout"}, {"stderr", "stderr"}, {"STDOUT", "kept"},
        {"Stdout", "kept"},   {"", "kept"},         {"file", "kept"},  // file without OutputFile
    };
    for (const auto& c : cases) {
        logger::SetOutput(kept);
        kept->text.clear();
        Redirect out(1, dir.File("stdout"));
        Redirect err(2, dir.File("stderr"));
        service::config::Log section;
        section.Level = 4;
        section.Output = c.output;
        auto [cleanup, error] = logger::NewLogger(section);
        ASSERT_FALSE(error);
        ASSERT_TRUE(cleanup);
        cleanup();
        logger::Infof("here");
        std::map<std::string, std::string> got{{"stdout", out.Text()}, {"stderr", err.Text()}, {"kept", kept->text}};
        for (const auto& [where, text] : got) {
            EXPECT_EQ(text.find("msg=here") != std::string::npos, where == c.where) << c.output << " " << where;
        }
    }
}

TEST_F(NewLoggerTest, AppliesLevelAndFormat) {
    service::config::Log section;
    section.Format = "Json";
    section.Level = 2;
    ASSERT_FALSE(logger::NewLogger(section).second);
    logger::Infof("dropped");
    logger::Errorf("text");
    EXPECT_NE(kept->text.find("level=error msg=text\n"), std::string::npos) << kept->text;
    EXPECT_EQ(kept->text.find("dropped"), std::string::npos);

    section.Format = "json";
    ASSERT_FALSE(logger::NewLogger(section).second);
    logger::Errorf("j");
    EXPECT_NE(kept->text.find(R"({"level":"error","msg":"j","time":")"), std::string::npos) << kept->text;
}

TEST_F(NewLoggerTest, FileOutputWritesThroughTheLink) {
    service::config::Log section;
    section.Level = 4;
    section.Output = "file";
    section.OutputFile = dir.File("logs/svc.log");
    section.RotationTime = 60;
    ASSERT_FALSE(logger::NewLogger(section).second);
    logger::Infof("to file");
    EXPECT_NE(testsupport::ReadFile(section.OutputFile).find("level=info msg=\"to file\"\n"), std::string::npos);
    EXPECT_EQ(LinkTarget(section.OutputFile).rfind("svc.log.", 0), 0u);
    EXPECT_TRUE(kept->text.empty());
}

// The largest accepted age and period, and negative ones (taken as 0), still name files and clean up.
TEST_F(NewLoggerTest, ExtremeMinutesWriteWithoutOverflow) {
    const std::pair<int64_t, int64_t> cases[] = {{153722867, 153722867}, {std::numeric_limits<int64_t>::min(), -1}};
    for (const auto& [max_age, rotation_time] : cases) {
        service::config::Log section;
        section.Level = 4;
        section.Output = "file";
        section.OutputFile = dir.File("x" + std::to_string(max_age) + "/svc.log");
        section.MaxAge = max_age;
        section.RotationTime = rotation_time;
        auto [cleanup, error] = logger::NewLogger(section);
        ASSERT_FALSE(error) << error.Text();
        logger::Infof("kept");
        EXPECT_NE(testsupport::ReadFile(section.OutputFile).find("msg=kept"), std::string::npos) << max_age;
    }
}

TEST_F(NewLoggerTest, RefusedWriterKeepsTheOutputButAppliesLevelAndFormat) {
    struct Case {
        std::string file;
        int64_t max_age;
        uint64_t count;
        std::string error_start;
        int64_t rotation_time = 0;
    };
    constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {"svc.log", 10, 3, "options MaxAge and RotationCount cannot be both set"},
        {"svc.%q.log", 0, 0, "invalid strftime pattern"},
        {"svc.log", kHuge, 0, "options MaxAge out of range: 9223372036854775807 minutes (at most 153722867)"},
        {"svc.log", 153722868, 0, "options MaxAge out of range: 153722868 minutes"},
        {"svc.log", 0, 0, "options RotationTime out of range: 9223372036854775807 minutes", kHuge},
    };
    for (const auto& c : cases) {
        service::config::Log section;
        section.Level = 5;
        section.Format = "json";
        section.Output = "file";
        section.OutputFile = dir.File(c.file);
        section.MaxAge = c.max_age;
        section.RotationCount = c.count;
        section.RotationTime = c.rotation_time;
        auto [cleanup, error] = logger::NewLogger(section);
        EXPECT_FALSE(cleanup);
        ASSERT_TRUE(error);
        EXPECT_EQ(error.Text().rfind(c.error_start, 0), 0u) << error.Text();
        kept->text.clear();
        logger::Debugf("still here");
        EXPECT_EQ(kept->text.rfind(R"({"level":"debug","msg":"still here")", 0), 0u) << kept->text;
    }
}
