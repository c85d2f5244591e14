/*
 * Checks the pure pieces of the daily report against exact expected values: the report window
 * under several zones and clock changes, the exact statement texts, hours of ten-minute buckets,
 * which rows a well yields, the form and uniqueness of row identifiers across threads and a fork,
 * and the verbose print. Expected instants are built in UTC and compared in nanoseconds, so each
 * case is independent of the zone the test runs in.
 */
#include "internal/app/bll/report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "internal/app/bll/verbose.h"
#include "internal/app/model/entity/e_entity.h"
#include "testing/support/zone.h"

namespace app::bll {
namespace {

using testsupport::Zone;

// Builds a UTC instant from calendar fields; for example Utc(2024, 3, 15, 0, 0) is 08:00 of
// 2024-03-15 in UTC+8.
std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi) {
    using namespace std::chrono;
    return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi);
}

// Nanoseconds since the epoch, the unit of Window's fields.
int64_t Nanos(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The end is 08:00 local and the start is 14 absolute hours before it, so across a clock change
// the start's local clock time moves: 2024-03-10 08:00 EDT is 12:00 UTC, and 14 hours earlier is
// 22:00 UTC, which is 17:00 EST.
TEST(ReportWindowTest, EndsAtEightLocalAndSpansFourteenHours) {
    struct Case {
        const char* tz;
        std::chrono::system_clock::time_point now;
        std::chrono::system_clock::time_point end;
        std::chrono::system_clock::time_point start;
    };
    // In the first case now is 22:00 UTC, already 06:00 of 2024-03-15 in UTC+8, so the window ends
    // at 08:00 that local day, 00:00 UTC.
    const Case cases[] = {
        // 06:00 local in UTC+8: the window ends later the same day.
        {"Asia/Shanghai", Utc(2024, 3, 14, 22, 0), Utc(2024, 3, 15, 0, 0), Utc(2024, 3, 14, 10, 0)},
        // Afternoon: the window of the same local date.
        {"Asia/Shanghai", Utc(2024, 3, 15, 7, 30), Utc(2024, 3, 15, 0, 0), Utc(2024, 3, 14, 10, 0)},
        // Clocks went forward in the night (2024-03-10 02:00 EST -> EDT): start is 17:00 local.
        {"America/New_York", Utc(2024, 3, 10, 18, 0), Utc(2024, 3, 10, 12, 0), Utc(2024, 3, 9, 22, 0)},
        // Clocks went back (2024-11-03 02:00 EDT -> EST): start is 19:00 local.
        {"America/New_York", Utc(2024, 11, 3, 18, 0), Utc(2024, 11, 3, 13, 0), Utc(2024, 11, 2, 23, 0)},
    };
    for (const auto& c : cases) {
        Zone tz(c.tz);
        Window w = ReportWindow(c.now);
        EXPECT_EQ(w.end_ns, Nanos(c.end)) << c.tz;
        EXPECT_EQ(w.start_ns, Nanos(c.start)) << c.tz;
        // 50400 s is 14 h; the span holds in every case, clock changes included, because it is
        // counted in absolute time.
        EXPECT_EQ(w.end_ns - w.start_ns, 50400LL * 1'000'000'000LL);
    }
}

TEST(ReportStatementsTest, ExactTexts) {
    // 1710460800 s is 2024-03-15 00:00 UTC, and 1710410400 is 50400 s earlier, the window of the
    // UTC+8 cases above.
    Window w{1710410400000000000LL, 1710460800000000000LL};
    // The mean statement groups only by id and record, and its aliases HY and YW are the column
    // names kMeanYY and kMeanYW read.
    EXPECT_EQ(MeanStatement("wm1", w),
              "SELECT MEAN(YW) AS YW,MEAN(YY) AS HY FROM \"default_wm1\" WHERE time >= 1710410400000000000 AND time "
              "<= 1710460800000000000 GROUP BY id,record");
    // The production statement takes the maximum of IA per ten-minute bucket, with FILL(0) so
    // buckets without data come back as zero; its alias matches kMaxIA.
    EXPECT_EQ(ProductionStatement("wm1", w),
              "SELECT max(\"IA\") AS \"max_IA\" FROM \"default_wm1\" WHERE time >= 1710410400000000000 AND time <= "
              "1710460800000000000 GROUP BY time(10m),id,record FILL(0)");
    // Two rows give two INTO clauses of seven placeholders each, in kReportColumns order, with RQ
    // bound through TO_DATE, closed by one SELECT 1 FROM DUAL.
    EXPECT_EQ(InsertStatement(2),
              "INSERT ALL"
              " INTO \"PELDORA\".\"QAVTOR\" (\"ID\",\"RQ\",\"JH\",\"YY\",\"JKWD\",\"SCSJ\",\"ZCSX\") VALUES "
              "(?,TO_DATE(?, 'YYYY-MM-DD'),?,?,?,?,?)"
              " INTO \"PELDORA\".\"QAVTOR\" (\"ID\",\"RQ\",\"JH\",\"YY\",\"JKWD\",\"SCSJ\",\"ZCSX\") VALUES "
              "(?,TO_DATE(?, 'YYYY-MM-DD'),?,?,?,?,?)"
              " SELECT 1 FROM DUAL");
}

// EXPECT_EQ compares doubles exactly, so each value is the nearest double of n/6, for example 7
// gives 1.1666666666666667 and 85 gives 14.166666666666666.
TEST(ProductionHoursTest, NearestDoubleOfSixths) {
    const std::pair<int64_t, double> cases[] = {
        {1, 0.16666666666666666}, {3, 0.5}, {6, 1.0}, {7, 1.1666666666666667}, {84, 14.0}, {85, 14.166666666666666},
    };
    for (auto [n, hours] : cases) EXPECT_EQ(HoursOfBuckets(n), hours) << n;
}

TEST(WellRowsTest, MeansFirstThenHoursThenNothing) {
    // w1 has means for records A and B (B without YW), w2 has only hours, w3 has one record with
    // an empty mean map, and w4 appears in neither map.
    MeanResults means{{"w1", {{"A", {{"HY", 3.5}, {"YW", 20.0}}}, {"B", {{"HY", 1.0}}}}}, {"w3", {{"A", {}}}}};
    ProductionHours hours{{"w1", {{"B", 0.5}, {"C", 1.0}}}, {"w2", {{"A", 0.5}, {"B", 1.0}}}};

    std::vector<ReportRow> rows;
    AppendWellRows("w1", "2024-03-15", means, hours, rows);
    ASSERT_EQ(rows.size(), 2u);  // no row for C, which only the hours know
    EXPECT_EQ(rows[0].ZCSX, "A");
    EXPECT_EQ(rows[0].YY, 3.5);
    EXPECT_EQ(rows[0].JKWD, 20.0);
    // Record A has means but no hours entry, so SCSJ stays empty.
    EXPECT_FALSE(rows[0].SCSJ);
    EXPECT_EQ(rows[1].ZCSX, "B");
    EXPECT_EQ(rows[1].YY, 1.0);
    // B has no YW mean, so JKWD is empty, while its hours 0.5 are filled in.
    EXPECT_FALSE(rows[1].JKWD);
    EXPECT_EQ(rows[1].SCSJ, 0.5);

    rows.clear();
    // Without means, w2's rows come from its hours, one per record.
    AppendWellRows("w2", "2024-03-15", means, hours, rows);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_FALSE(r.YY);
        EXPECT_FALSE(r.JKWD);
        EXPECT_TRUE(r.SCSJ);
        EXPECT_EQ(r.JH, "w2");
    }

    rows.clear();
    AppendWellRows("w3", "2024-03-15", means, hours, rows);  // an empty mean map still gives a row
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].YY);

    rows.clear();
    AppendWellRows("w4", "2024-03-15", means, hours, rows);
    EXPECT_TRUE(rows.empty());
}

TEST(WellRowsTest, FreshIdentifierAndLocalDatePerRow) {
    // Two records with empty mean maps and no hours still give two rows.
    MeanResults means{{"w", {{"A", {}}, {"B", {}}}}};
    std::vector<ReportRow> rows;
    AppendWellRows("w", "2024-03-15", means, {}, rows);
    ASSERT_EQ(rows.size(), 2u);
    // A version 4 identifier: the third group starts with 4 and the fourth with one of 8, 9, a or
    // b.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(rows[0].ID, uuid)) << rows[0].ID;
    EXPECT_NE(rows[0].ID, rows[1].ID);
    EXPECT_EQ(rows[0].RQ, "2024-03-15");
    EXPECT_EQ(rows[1].RQ, "2024-03-15");
    Zone tz("Asia/Shanghai");
    // 17:00 UTC on 2024-03-14 is 01:00 of 2024-03-15 in UTC+8, so the local date is the next day.
    EXPECT_EQ(LocalDate(Utc(2024, 3, 14, 17, 0)), "2024-03-15");
}

// Gathers 2000 identifiers from this thread, one from another thread, one from a forked child and
// the parent's next one after the fork, then checks their form and that none repeats.
TEST(WellRowsTest, RowIdsAreNeverRepeatedAcrossThreadsOrForks) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2000; ++i) ids.push_back(NewRowID());
    std::string other;
    std::thread([&] { other = NewRowID(); }).join();
    ids.push_back(other);
    // A forked child must not hand out what the parent's next id will be.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string id = NewRowID();
        // The child sends its 36 characters through the pipe and leaves by _exit, so no test or
        // exit handlers of the parent run in it.
        ssize_t n = ::write(fds[1], id.data(), id.size());
        ::_exit(n == 36 ? 0 : 1);
    }
    char text[36];
    // The read waits for the child's write and expects all 36 characters at once.
    ASSERT_EQ(::read(fds[0], text, sizeof text), 36);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ids.emplace_back(text, sizeof text);
    // The parent's first identifier after the fork, the one the child's must differ from.
    ids.push_back(NewRowID());
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (const auto& id : ids) ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    std::sort(ids.begin(), ids.end());
    // After sorting, any duplicate sits beside its twin, so adjacent_find finds none only when all
    // are distinct.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Record fields print in declaration order, Custom keys come out sorted (a, b, c although set as
// b, a, c), a million prints as 1e+06, and a default Device prints empty fields and map[].
TEST(VerbosePrintTest, RecordsListsMapsAndNumbers) {
    entity::Device d;
    d.Id = "n1";
    d.Name = "井 1";
    d.Model.Id = "m";
    d.Custom["b"] = 1000000.0;
    d.Custom["a"] = "x";
    d.Custom["c"] = 2.5;
    std::vector<entity::Device> list{d, entity::Device{}};
    EXPECT_EQ(Verbose(list),
              "[{Id:n1 Name:井 1 Uid: Model:{Id:m Name:} Custom:map[a:x b:1e+06 c:2.5]} "
              "{Id: Name: Uid: Model:{Id: Name:} Custom:map[]}]");
    // The exponent form starts below an exponent of -4 and at 6 or more: 0.0001 stays plain,
    // 0.00001 does not.
    EXPECT_EQ(VerboseNumber(0.0001), "0.0001");
    EXPECT_EQ(VerboseNumber(0.00001), "1e-05");
    EXPECT_EQ(VerboseNumber(123456), "123456");
    EXPECT_EQ(VerboseNumber(1234567), "1.234567e+06");
}

}  // namespace
}  // namespace app::bll
