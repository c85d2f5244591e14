#pragma once
// The pure pieces of the daily report: window, statements, production hours, rows of a
// well and the batched insert statement.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::bll {

// Per well id, per record value: "HY" and "YW" means (each present only when the store gave a number).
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

// The multi-row insert for n rows: one INTO clause of seven bound values per row.
std::string InsertStatement(size_t n);

}  // namespace app::bll
