#pragma once
// Points in time with their zone, and the reading of time texts by a layout.
//
// A layout is written as the reference time 2006-01-02 15:04:05 would read in it:
// "2006" four-digit year, "01" two-digit month, "02" two-digit day, "15" hour of one or
// two digits (0-23), "04" two-digit minute, "05" two-digit second, and a fraction as a
// point or comma followed by one to nine zeros, which reads exactly that many digits
// after a point or a comma. Every other character must appear as written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace service::timex {

// A time zone: UTC, the process's local zone, or a fixed offset.
class Location {
  public:
    static Location UTC() { return Location(kUTC, "UTC", 0); }
    static Location Local() { return Location(kLocal, "Local", 0); }
    static Location Fixed(std::string name, int offset_seconds) {
        return Location(kFixed, std::move(name), offset_seconds);
    }

    // The offset (seconds east of UTC) and zone abbreviation in effect at a Unix second.
    std::pair<int, std::string> At(int64_t unix_sec) const;
    // The Unix second of a clock reading in this zone.
    int64_t UnixOf(int64_t year, int month, int day, int hour, int minute, int second) const;

  private:
    enum Kind { kUTC, kLocal, kFixed };
    Location(Kind k, std::string name, int offset) : kind_(k), name_(std::move(name)), offset_(offset) {}
    Kind kind_;
    std::string name_;
    int offset_;
};

// A clock reading: what a time shows in its own zone.
struct Clock {
    int64_t year = 1;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int nanosecond = 0;
};

// An instant with the zone it is shown in. The zero value is midnight of 1 January of
// year 1, UTC, and means "no time given".
class Time {
  public:
    Time() = default;
    static Time Unix(int64_t sec, int64_t nsec, const Location& loc = Location::UTC());
    static Time FromUnixNano(int64_t ns, const Location& loc = Location::UTC());
    // The instant a clock reading names in `loc`.
    static Time Date(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                     const Location& loc);

    bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
    int64_t UnixSec() const { return sec_; }
    int Nanosecond() const { return nsec_; }
    // Nanoseconds since the Unix epoch, or none outside the signed 64-bit range.
    std::optional<int64_t> UnixNano() const;
    // Whole milliseconds since the Unix epoch, the remainder dropped (floor).
    int64_t UnixMilli() const;
    int Offset() const { return offset_; }
    const std::string& Zone() const { return zone_; }
    Clock InZone() const;
    // The default text form: "2006-01-02 15:04:05.999999999 -0700 MST", the fraction only
    // when not zero and without trailing zeros.
    std::string String() const;

    friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }

  private:
    static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
    int64_t sec_ = kZeroSec;
    int nsec_ = 0;
    int offset_ = 0;
    std::string zone_ = "UTC";
};

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d);
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d);
int DaysIn(int64_t year, int month);

// Reads `value` by `layout` as a time in `location`; on failure the reading error.
Result<std::optional<Time>> ConvertStringToTime(std::string_view layout, std::string_view value,
                                                const Location& location);

// Reads an RFC 3339 time stamp (date, T, time of day with an optional fraction, Z or an
// offset) into the system clock, whose signed 64-bit nanoseconds span 1677 to 2262 only.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace service::timex
