/*
 * Converts between Unix seconds and civil dates with pure day arithmetic, and builds Time values
 * from seconds, dates or text. Location decides the offset: UTC and fixed offsets are computed
 * directly, while the local zone goes through localtime_r and mktime. Time stores a
 * floor-normalized second and nanosecond, plus the offset and zone name found for that second,
 * which InZone and String use to show the clock reading. ConvertStringToTime and ParseRFC3339 read
 * text field by field, validate ranges, and then build the instant through Time::Date or
 * Time::Unix.
 */
#include "service/util/timex/timex.h"

#include <fmt/format.h>

#include <ctime>

namespace service::timex {

// Counts in 400-year eras of 146097 days, with years starting in March so the leap day ends the
// year. 719468 shifts the result so that 1970-01-01 gives 0: y becomes 1969, era 4, yoe 369, doy
// 306, doe 135080, and 4*146097+135080 is 719468.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: it shifts z back to the March-based count, splits it into era and day
// of era, then recovers the year of era and day of year; z = 0 gives 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year in the March-based count.
    y = yoe + era * 400 + (m <= 2);
}

// Gregorian leap rule: February of 2000 has 29 days and of 1900 has 28. month must be 1 to 12, or
// kDays is indexed out of range.
int DaysIn(int64_t year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
    return kDays[month - 1];
}

namespace {
// Division rounded toward negative infinity: FloorDiv(-1, 86400) is -1 where plain division gives
// 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

// UTC and fixed zones answer without the C library; for the local zone, a localtime_r failure
// falls back to offset 0 named UTC.
std::pair<int, std::string> Location::At(int64_t unix_sec) const {
    if (kind_ == kUTC) return {0, "UTC"};
    if (kind_ == kFixed) return {offset_, name_};
    time_t t = static_cast<time_t>(unix_sec);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
    return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// The clock reading is first taken as if in UTC. A fixed zone subtracts its offset, so 12:00 at
// +3600 gives 11:00 UTC. The local zone asks mktime with tm_isdst = -1 so the library picks
// daylight saving, and a -1 from mktime falls back to the UTC reading.
int64_t Location::UnixOf(int64_t year, int month, int day, int hour, int minute, int second) const {
    const int64_t civil = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (kind_ == kUTC) return civil;
    if (kind_ == kFixed) return civil - offset_;
    struct tm tm {};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return civil;
    return static_cast<int64_t>(t);
}

Time Time::Unix(int64_t sec, int64_t nsec, const Location& loc) {
    Time t;
    int64_t rem = nsec % 1000000000;  // the floor remainder, without a product that may overflow
    int64_t whole = nsec / 1000000000;
    // C++ division truncates toward zero, so a negative remainder is moved up by one second: nsec
    // = -1 gives whole = -1 and rem = 999999999.
    if (rem < 0) {
        rem += 1000000000;
        --whole;
    }
    t.sec_ = sec + whole;
    t.nsec_ = static_cast<int>(rem);
    // The offset and zone are looked up for the normalized second, not the one passed in.
    auto [off, zone] = loc.At(t.sec_);
    t.offset_ = off;
    t.zone_ = std::move(zone);
    return t;
}

Time Time::FromUnixNano(int64_t ns, const Location& loc) { return Unix(0, ns, loc); }

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
                const Location& loc) {
    // Unix folds a nanosecond outside 0 to 999999999 into the seconds.
    return Unix(loc.UnixOf(year, month, day, hour, minute, second), nanosecond, loc);
}

std::optional<int64_t> Time::UnixNano() const {
    // Before the epoch the second is taken one nearer to it, so that the earliest
    // nanosecond of the range (a second whose own product falls outside) is still reached.
    const bool borrow = sec_ < 0 && nsec_ > 0;
    // The earliest nanosecond, -9223372036854775808, is second -9223372037 plus 145224192 ns. That
    // second times 1e9 overflows, but -9223372036 times 1e9 fits, and adding 145224192 -
    // 1000000000 reaches the exact value.
    int64_t out;
    if (__builtin_mul_overflow(sec_ + borrow, int64_t{1000000000}, &out)) return std::nullopt;
    if (__builtin_add_overflow(out, int64_t{nsec_} - (borrow ? 1000000000 : 0), &out)) return std::nullopt;
    return out;
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

Clock Time::InZone() const {
    Clock c;
    // Local seconds are split with floor division so times before the epoch get a non-negative
    // rest: local = -1 gives day -1 and rest 86399, which is 23:59:59 on 1969-12-31.
    const int64_t local = sec_ + offset_;
    const int64_t days = FloorDiv(local, 86400);
    const int64_t rest = local - days * 86400;
    CivilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest % 3600 / 60);
    c.second = static_cast<int>(rest % 60);
    c.nanosecond = nsec_;
    return c;
}

std::string Time::String() const {
    Clock c = InZone();
    std::string out =
        fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    // The fraction is padded to nine digits and its trailing zeros are dropped, so 500000000
    // prints as .5.
    if (c.nanosecond != 0) {
        std::string frac = fmt::format("{:09d}", c.nanosecond);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    const int off = offset_ < 0 ? -offset_ : offset_;
    // An offset of -25200 prints as -0700, and with no zone name the offset is repeated in its
    // place.
    const std::string offset = fmt::format("{}{:02d}{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
    out += " " + offset + " " + (zone_.empty() ? offset : zone_);
    return out;
}

namespace {

// Reads `min`..`max` decimal digits from `value` at `pos`.
bool Digits(std::string_view value, size_t& pos, size_t min, size_t max, int64_t& out) {
    size_t n = 0;
    out = 0;
    // Stops at max digits, the end of value or a non-digit; pos moves only on success, and out
    // holds what was read either way.
    while (n < max && pos + n < value.size() && value[pos + n] >= '0' && value[pos + n] <= '9') {
        out = out * 10 + (value[pos + n] - '0');
        ++n;
    }
    if (n < min) return false;
    pos += n;
    return true;
}

Error ParseError(std::string_view layout, std::string_view value, std::string_view what) {
    return errors::Errorf("parsing time \"{}\" as \"{}\": {}", value, layout, what);
}

}  // namespace

Result<std::optional<Time>> ConvertStringToTime(std::string_view layout, std::string_view value,
                                                const Location& location) {
    // Fields the layout leaves out keep these defaults, so a layout without a date yields 1
    // January of year 1.
    int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanos = 0;
    size_t li = 0, vi = 0;
    // Tokens are tried in order at layout position li, while vi advances through value on its own.
    auto starts = [&](std::string_view token) { return layout.substr(li, token.size()) == token; };
    while (li < layout.size()) {
        bool ok = true;
        if (starts("2006")) {
            ok = Digits(value, vi, 4, 4, year);
            li += 4;
        } else if (starts("01")) {
            ok = Digits(value, vi, 2, 2, month);
            li += 2;
        } else if (starts("02")) {
            ok = Digits(value, vi, 2, 2, day);
            li += 2;
        } else if (starts("15")) {
            // Only the hour accepts one or two digits, so "9" and "09" both read as 9.
            ok = Digits(value, vi, 1, 2, hour);
            li += 2;
        } else if (starts("04")) {
            ok = Digits(value, vi, 2, 2, minute);
            li += 2;
        } else if (starts("05")) {
            ok = Digits(value, vi, 2, 2, second);
            li += 2;
        } else if ((layout[li] == '.' || layout[li] == ',') && li + 1 < layout.size() && layout[li + 1] == '0') {
            // The count of zeros sets the exact number of fraction digits: ".000" reads "123" as
            // 123, which is then scaled by 10^6 to 123000000 ns.
            size_t zeros = 0;
            while (li + 1 + zeros < layout.size() && layout[li + 1 + zeros] == '0') ++zeros;
            li += 1 + zeros;
            if (zeros > 9 || vi >= value.size() || (value[vi] != '.' && value[vi] != ',')) {
                ok = false;
            } else {
                ++vi;
                int64_t frac = 0;
                ok = Digits(value, vi, zeros, zeros, frac);
                for (size_t i = zeros; i < 9; ++i) frac *= 10;
                nanos = frac;
            }
        } else {
            // Any other layout character must equal the value character at vi; both positions
            // advance even on a mismatch, which then fails at once.
            ok = vi < value.size() && value[vi] == layout[li];
            ++li;
            ++vi;
        }
        if (!ok) return {std::nullopt, ParseError(layout, value, "cannot parse")};
    }
    // Ranges are checked only after the whole layout is read, and the day against the month's real
    // length, so 2023-02-29 fails as day out of range.
    if (vi != value.size()) return {std::nullopt, ParseError(layout, value, "extra text")};
    if (month < 1 || month > 12) return {std::nullopt, ParseError(layout, value, "month out of range")};
    if (day < 1 || day > DaysIn(year, static_cast<int>(month))) {
        return {std::nullopt, ParseError(layout, value, "day out of range")};
    }
    if (hour > 23 || minute > 59 || second > 59) {
        return {std::nullopt, ParseError(layout, value, "clock out of range")};
    }
    return {Time::Date(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                       static_cast<int>(minute), static_cast<int>(second), static_cast<int>(nanos), location),
            {}};
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
    auto fail = [&] {
        return Result<std::chrono::system_clock::time_point>{
            {}, errors::Plain(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", s))};
    };
    auto num = [&](size_t pos, size_t len, int& out) {
        if (pos + len > s.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    // The fixed part is YYYY-MM-DDTHH:MM:SS. The size check of at least 20 bytes, the 19 fixed
    // ones plus a zone, runs before the first direct index, so s[4] through s[16] are in range.
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
        !num(17, 2, se))
        return fail();
    // A day up to 31 passes here; the exact month length is checked after the zone has been read.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return fail();
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits beyond the ninth are consumed but dropped, truncating to nanoseconds; fewer
            // digits are scaled up, so .5 gives 500000000.
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return fail();
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // The offset must be exactly a sign, HH, a colon and MM; +05:30 gives 19800 seconds, which
        // is subtracted to reach UTC.
        if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) return fail();
        offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return fail();
    }
    // Any text after the zone makes the whole stamp invalid.
    if (pos != s.size()) return fail();
    auto out_of_range = [&](std::string_view what) {
        return Result<std::chrono::system_clock::time_point>{
            {}, errors::Plain(fmt::format("parsing time \"{}\": {} out of range", s, what))};
    };
    if (d > DaysIn(y, mo)) return out_of_range("day");
    // The clock counts signed 64-bit nanoseconds: years 1677 to 2262 only.
    const int64_t sec = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
    // Time::Unix normalizes the parts, and UnixNano gives none when the nanosecond count overflows
    // int64.
    const auto unix_nanos = Time::Unix(sec, nanos).UnixNano();
    if (!unix_nanos) return out_of_range("time");
    using namespace std::chrono;
    return {system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(*unix_nanos))), {}};
}

}  // namespace service::timex
