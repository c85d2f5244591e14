/*
 * Builds the pieces of a daily well report: a time window ending at 08:00 local time, two query
 * statements for the time-series store over that window, the conversion of ten-minute bucket
 * counts to hours, random version-4 row IDs, the report date, rows merged from per-well means and
 * production hours, and a multi-row insert statement. AppendWellRows calls NewRowID for each row
 * it adds. InsertStatement repeats one clause per row, so each row's bound values follow
 * kReportColumns order.
 */
#include "internal/app/bll/report.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace app::bll {

// The end is today's local date at 08:00:00, even when now is earlier than that. A tm_isdst of -1
// lets mktime decide daylight saving. The start is 14 hours before the end, so the window runs
// from 18:00 the previous day to 08:00.
Window ReportWindow(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 8;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    std::time_t end = std::mktime(&local);
    Window w;
    w.end_ns = static_cast<int64_t>(end) * 1'000'000'000LL;
    w.start_ns = w.end_ns - 14LL * 3600 * 1'000'000'000LL;
    return w;
}

// Both bounds are inclusive and given in nanoseconds. There is one mean per id and record.
std::string MeanStatement(std::string_view well_model_id, const Window& w) {
    return fmt::format(
        "SELECT MEAN(YW) AS {},MEAN(YY) AS {} FROM \"default_{}\" WHERE time >= {} AND time <= {} GROUP BY id,record",
        kMeanYW, kMeanYY, well_model_id, w.start_ns, w.end_ns);
}

// FILL(0) makes empty ten-minute buckets report 0 instead of being left out.
std::string ProductionStatement(std::string_view well_model_id, const Window& w) {
    return fmt::format(
        "SELECT max(\"IA\") AS \"{}\" FROM \"default_{}\" WHERE time >= {} AND time <= {} GROUP BY "
        "time(10m),id,record FILL(0)",
        kMaxIA, well_model_id, w.start_ns, w.end_ns);
}

// Each bucket is ten minutes: whole hours come from n/6 and the remainder adds ten minutes per
// bucket. For example, n=13 gives 120+10=130 minutes, about 2.17 hours, and n=4 gives 40 minutes.
double HoursOfBuckets(int64_t n) {
    double q = std::floor(static_cast<double>(n) / 6.0);
    auto whole = static_cast<int64_t>(q * 60.0);
    int64_t minutes = whole + 10 * (n % 6);
    return static_cast<double>(minutes) / 60.0;
}

namespace {
// Counts the forks of this process, so that a child fetches random bytes of its own rather
// than repeat what its parent's block still holds.
std::atomic<unsigned> forks{0};
// The handler runs in the child after a fork. If it cannot be registered, fork_counted is false
// and every Take discards the block and fetches fresh bytes.
const bool fork_counted = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
}();

// Bytes of the kernel's random source, fetched a block at a time and handed out once each.
class RandomBytes {
  public:
    // Fills `out`; false when the kernel gives nothing.
    bool Take(unsigned char* out, size_t n) {
        // Marking the block as used up forces a refill when forks cannot be tracked or a fork
        // happened since the last fill.
        if (!fork_counted || generation_ != forks.load(std::memory_order_relaxed)) used_ = sizeof block_;
        // Leftover bytes fewer than n are dropped, not combined with new ones.
        if (sizeof block_ - used_ < n && !Refill()) return false;
        std::memcpy(out, block_ + used_, n);
        // This clears bytes already handed out so the block never hands them out again.
        std::memset(block_ + used_, 0, n);
        used_ += n;
        return true;
    }

  private:
    bool Refill() {
        size_t got = 0;
        while (got < sizeof block_) {
            // getrandom may return fewer bytes than asked, so the loop runs until the block is
            // full. EINTR is retried, and any other error or zero bytes ends the refill with
            // false.
            ssize_t r = ::getrandom(block_ + got, sizeof block_ - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        used_ = 0;
        // Stamping the fork count ties the block to this process.
        generation_ = forks.load(std::memory_order_relaxed);
        return true;
    }

    unsigned char block_[4096];
    size_t used_ = sizeof block_;
    unsigned generation_ = 0;
};
}  // namespace

std::string NewRowID() {
    // Each thread has its own block, so Take needs no lock.
    thread_local RandomBytes source;
    unsigned char id[16];
    if (!source.Take(id, sizeof id)) uuid_generate_random(id);  // a kernel without getrandom
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(36, '-');
    size_t pos = 0;
    // This makes the 8-4-4-4-12 layout. The string is prefilled with '-', so pos steps over the
    // dash slots: after four bytes pos is 8 and moves to 9.
    for (size_t i = 0; i < sizeof id; ++i) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
        text[pos++] = kHex[id[i] >> 4];
        text[pos++] = kHex[id[i] & 0x0f];
    }
    return text;
}

std::string LocalDate(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0.
    return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

namespace {
std::optional<double> Lookup(const std::map<std::string, double>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}
}  // namespace

// If the well has means, each mean record gets one row, with hours matched by record name. Hours
// for records that have no mean are then left out. Only without means does each hours record get a
// row that holds just SCSJ. A well found in neither map adds no rows.
void AppendWellRows(const std::string& well_id, const std::string& date, const MeanResults& means,
                    const ProductionHours& hours, std::vector<ReportRow>& rows) {
    const std::map<std::string, double>* well_hours = nullptr;
    if (auto h = hours.find(well_id); h != hours.end()) well_hours = &h->second;

    auto make_row = [&](const std::string& record) {
        ReportRow row;
        row.ID = NewRowID();
        row.RQ = date;
        row.JH = well_id;
        row.ZCSX = record;
        return row;
    };

    if (auto m = means.find(well_id); m != means.end()) {
        for (const auto& [record, values] : m->second) {
            ReportRow row = make_row(record);
            static const std::string yy(kMeanYY), yw(kMeanYW);
            row.YY = Lookup(values, yy);
            row.JKWD = Lookup(values, yw);
            if (well_hours != nullptr) row.SCSJ = Lookup(*well_hours, record);
            rows.push_back(std::move(row));
        }
        return;
    }
    if (well_hours != nullptr) {
        for (const auto& [record, h] : *well_hours) {
            ReportRow row = make_row(record);
            row.SCSJ = h;
            rows.push_back(std::move(row));
        }
    }
}

namespace {
// One row's clause: the table, its columns as quoted identifiers and a bound value for each,
// the date turned into one by the database.
std::string IntoClause() {
    std::string names, values;
    for (std::string_view column : kReportColumns) {
        if (!names.empty()) {
            names += ',';
            values += ',';
        }
        names += fmt::format("\"{}\"", column);
        // RQ is bound as text and converted by TO_DATE.
        values += column == "RQ" ? "TO_DATE(?, 'YYYY-MM-DD')" : "?";
    }
    return fmt::format(" INTO \"PELDORA\".\"QAVTOR\" ({}) VALUES ({})", names, values);
}
}  // namespace

// Oracle's INSERT ALL takes one INTO clause per row and must end with a SELECT. When n is 0, the
// statement has no INTO clause.
std::string InsertStatement(size_t n) {
    static const std::string kInto = IntoClause();
    std::string sql = "INSERT ALL";
    sql.reserve(sql.size() + n * kInto.size() + 32);
    for (size_t i = 0; i < n; ++i) sql.append(kInto);
    sql.append(" SELECT 1 FROM DUAL");
    return sql;
}

}  // namespace app::bll
