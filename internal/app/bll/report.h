#pragma once
// The pure pieces of the daily report: window, statements, production hours, rows of a
// well and the batched insert statement.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::bll {

// The names the statements give their columns, by which their answers are read: the means of
// YY (back pressure) and YW (oil temperature), and the maximum of IA.
inline constexpr std::string_view kMeanYY = "HY";
inline constexpr std::string_view kMeanYW = "YW";
inline constexpr std::string_view kMaxIA = "max_IA";

// The report table's columns, in the order of ReportRow and of every row's bound values.
inline constexpr auto kReportColumns =
    std::to_array<std::string_view>({"ID", "RQ", "JH", "YY", "JKWD", "SCSJ", "ZCSX"});

// Per well id, per record value: the kMeanYY and kMeanYW means (each present only when the store
// gave a number).
using MeanResults = std::map<std::string, std::map<std::string, std::map<std::string, double>>>;
// Per well id, per record value: production time in hours (only pairs above zero).
using ProductionHours = std::map<std::string, std::map<std::string, double>>;

// 08:00:00 local time of the current local date, and 14 hours (absolute) before it, in
// nanoseconds since the Unix epoch.
struct Window {
    int64_t start_ns = 0;
    int64_t end_ns = 0;
};
Window ReportWindow(std::chrono::system_clock::time_point now);

std::string MeanStatement(std::string_view well_model_id, const Window& w);
std::string ProductionStatement(std::string_view well_model_id, const Window& w);

// Hours of n counted ten-minute buckets, computed in the integer order the report uses.
double HoursOfBuckets(int64_t n);

// One row of the report table, in column order.
struct ReportRow {
    std::string ID;
    std::string RQ;
    std::string JH;
    std::optional<double> YY;
    std::optional<double> JKWD;
    std::optional<double> SCSJ;
    std::string ZCSX;
};

// A new random (version 4) identifier in its 36-character lower-case form.
std::string NewRowID();
// The local date of now as YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point now);

// Appends the rows of one well, dated `date`: one per record of its mean results (hours
// beside them when known), else one per record of its production hours, else none.
void AppendWellRows(const std::string& well_id, const std::string& date, const MeanResults& means,
                    const ProductionHours& hours, std::vector<ReportRow>& rows);

// The multi-row insert for n rows: one INTO clause of kReportColumns per row, each a bound value.
std::string InsertStatement(size_t n);

}  // namespace app::bll
