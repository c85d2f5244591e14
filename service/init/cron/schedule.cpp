/*
 * Turns cron expressions into schedules and works out their next activations. Parse splits a
 * six-field expression into fields, ParseField splits each field on commas, and ParseRange turns
 * each item into a bit set checked against that field's Bounds. Descriptors either expand to a
 * fixed six-field expression or become a ConstantDelaySchedule built from ParseDuration.
 * SpecSchedule::Next walks local calendar time from month down to second, going back to the month
 * check whenever a field rolls over. It gives up once the year passes the starting year plus five.
 */
#include "service/init/cron/schedule.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "service/util/strings/strings.h"

namespace service::cron {
namespace {

// The value range of one field; names[i], when present, stands for the value min + i.
struct Bounds {
    int min;
    int max;
    const char* const* names;  // lower-case names of min, min+1, ...; or nullptr
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDow{0, 6, kDayNames};

// Digits only, with no sign; nine digits at most, so value * 10 cannot overflow an int (999999999
// still fits).
Result<int> ParseNumber(std::string_view text) {
    if (text.empty() || text.size() > 9) return {0, errors::Errorf("failed to parse int from {}", text)};
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {0, errors::Errorf("failed to parse int from {}", text)};
        value = value * 10 + (c - '0');
    }
    return {value, {}};
}

// Names are matched case-insensitively before digits are tried, e.g. "JUL" lowers to "jul" at
// index 6 and gives 1 + 6 = 7; the loop reads max - min + 1 names, which is the length of each
// names table.
Result<int> ParseNumberOrName(std::string_view text, const Bounds& bounds) {
    if (bounds.names != nullptr) {
        const std::string lower = strings::Lower(text);
        for (int i = 0; i <= bounds.max - bounds.min; ++i) {
            if (lower == bounds.names[i]) return {bounds.min + i, {}};
        }
    }
    return ParseNumber(text);
}

// Sets bits start, start + step, ... up to end, e.g. Bits(8, 18, 5) sets 8, 13 and 18; step must
// be positive or the loop never ends, and values stay below 63, so kStar's bit is never touched.
uint64_t Bits(int start, int end, int step) {
    uint64_t bits = 0;
    for (int i = start; i <= end; i += step) bits |= uint64_t{1} << i;
    return bits;
}

// One item of a list: "*", "?", "N", "N-M", each optionally followed by "/STEP";
// "N/STEP" runs from N to the field's maximum.
Result<uint64_t> ParseRange(std::string_view expr, const Bounds& bounds) {
    auto range_and_step = strings::Split(expr, '/');
    if (range_and_step.size() > 2) return {0, errors::Errorf("too many slashes: {}", expr)};
    auto low_and_high = strings::Split(range_and_step[0], '-');
    if (low_and_high.size() > 2) return {0, errors::Errorf("too many hyphens: {}", expr)};

    int start = 0, end = 0;
    uint64_t extra = 0;
    // "?" is read exactly like "*".
    bool star = low_and_high[0] == "*" || low_and_high[0] == "?";
    if (star) {
        if (low_and_high.size() > 1) return {0, errors::Errorf("too many hyphens: {}", expr)};
        start = bounds.min;
        end = bounds.max;
        // Records that the field was a bare star, which DayMatches needs.
        extra = SpecSchedule::kStar;
    } else {
        auto low = ParseNumberOrName(low_and_high[0], bounds);
        if (low.err) return {0, low.err};
        start = end = low.value;
        if (low_and_high.size() == 2) {
            auto high = ParseNumberOrName(low_and_high[1], bounds);
            if (high.err) return {0, high.err};
            end = high.value;
        }
    }
    int step = 1;
    if (range_and_step.size() == 2) {
        auto parsed = ParseNumber(range_and_step[1]);
        if (parsed.err) return {0, parsed.err};
        step = parsed.value;
        // "N/STEP" runs to the field's maximum, e.g. seconds "5/20" gives 5, 25 and 45.
        if (!star && low_and_high.size() == 1) end = bounds.max;
        if (step > 1) extra = 0;
    }
    if (start < bounds.min)
        return {0, errors::Errorf("beginning of range ({}) below minimum ({}): {}", start, bounds.min, expr)};
    if (end > bounds.max) return {0, errors::Errorf("end of range ({}) above maximum ({}): {}", end, bounds.max, expr)};
    if (start > end)
        return {0, errors::Errorf("beginning of range ({}) beyond end of range ({}): {}", start, end, expr)};
    // Must be checked before Bits, which would loop forever on a step of zero.
    if (step == 0) return {0, errors::Errorf("step of range should be a positive number: {}", expr)};
    return {Bits(start, end, step) | extra, {}};
}

// A comma-separated list of items.
Result<uint64_t> ParseField(std::string_view field, const Bounds& bounds) {
    uint64_t bits = 0;
    for (std::string_view item : strings::Split(field, ',')) {
        auto range = ParseRange(item, bounds);
        // The first item that fails ends the field; items that overlap are simply ORed together.
        if (range.err) return range;
        bits |= range.value;
    }
    return {bits, {}};
}

Result<std::shared_ptr<Schedule>> ParseDescriptor(std::string_view spec) {
    struct Named {
        std::string_view name;
        std::string_view fields;
    };
    // Each descriptor goes back through Parse; @weekly picks day of week 0, which is Sunday.
    static constexpr Named kNamed[] = {{"@yearly", "0 0 0 1 1 *"},  {"@annually", "0 0 0 1 1 *"},
                                       {"@monthly", "0 0 0 1 * *"}, {"@weekly", "0 0 0 * * 0"},
                                       {"@daily", "0 0 0 * * *"},   {"@midnight", "0 0 0 * * *"},
                                       {"@hourly", "0 0 * * * *"}};
    for (const Named& named : kNamed) {
        if (spec == named.name) return Parse(named.fields);
    }
    constexpr std::string_view kEvery = "@every ";
    // Needs the trailing space, so a bare "@every" falls through to "unrecognized descriptor".
    if (spec.substr(0, kEvery.size()) == kEvery) {
        auto duration = ParseDuration(spec.substr(kEvery.size()));
        if (duration.err)
            return {nullptr, errors::Wrapf(duration.err, "failed to parse duration {}: {}", spec, duration.err.Text())};
        auto s = std::make_shared<ConstantDelaySchedule>();
        // Whole seconds, and at least one.
        s->Delay = std::max(std::chrono::duration_cast<std::chrono::seconds>(duration.value), std::chrono::seconds(1));
        return {s, {}};
    }
    return {nullptr, errors::Errorf("unrecognized descriptor: {}", spec)};
}

// Local calendar time of a moment, and back; a time that the zone skips or repeats is
// settled by the C library's choice.
std::tm Local(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::time_t FromLocal(std::tm tm) {
    // Lets mktime choose DST itself, and lets it normalise out-of-range fields, e.g. tm_mon 12
    // becomes January of the next year.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

bool Has(uint64_t bits, int value) { return (bits >> value) & 1; }

// When either day field is "*", both must match; else either may.
bool DayMatches(const SpecSchedule& s, const std::tm& tm) {
    bool dom = Has(s.Dom, tm.tm_mday);
    bool dow = Has(s.Dow, tm.tm_wday);
    // E.g. "0 0 0 13 * FRI" matches 2024-01-05, a Friday, even though that is not the 13th.
    if ((s.Dom & SpecSchedule::kStar) || (s.Dow & SpecSchedule::kStar)) return dom && dow;
    return dom || dow;
}

}  // namespace

TimePoint SpecSchedule::Next(TimePoint t) const {
    using std::chrono::seconds;
    // Adding one whole second drops any fraction and makes the result strictly later: 10:20:30.500
    // starts the search at 10:20:31.
    std::time_t s = std::chrono::floor<seconds>(t).time_since_epoch().count() + 1;
    std::tm tm = Local(s);
    const int year_limit = tm.tm_year + 5;
    bool added = false;  // once a field moved, the smaller ones start from their lowest value

wrap:
    // Reached again after every rollover; an impossible date such as "31 2" ends here and returns
    // none.
    if (tm.tm_year > year_limit) return TimePoint{};

    // Month bits are numbered 1-12, while tm_mon runs 0-11.
    while (!Has(Month, tm.tm_mon + 1)) {
        // The first field that moves resets every smaller field to its lowest value, so that no
        // later time inside the new unit is skipped.
        if (!added) {
            added = true;
            tm.tm_mday = 1;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        }
        tm.tm_mon += 1;
        // The round trip through mktime normalises the date, so tm_mon == 0 afterwards means the
        // year rolled over.
        s = FromLocal(tm);
        tm = Local(s);
        if (tm.tm_mon == 0) goto wrap;
    }
    while (!DayMatches(*this, tm)) {
        if (!added) {
            added = true;
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        }
        // Days advance through mktime rather than by 86400 seconds, so a day that DST makes 23 or
        // 25 hours long still lands at the same clock time.
        tm.tm_mday += 1;
        s = FromLocal(tm);
        tm = Local(s);
        if (tm.tm_mday == 1) goto wrap;
    }
    // Hours, minutes and seconds move by elapsed time, so clock changes are crossed once.
    while (!Has(Hour, tm.tm_hour)) {
        if (!added) {
            added = true;
            tm.tm_min = tm.tm_sec = 0;
            // Turns the reset calendar time back into s before stepping by elapsed seconds.
            s = FromLocal(tm);
        }
        // Adding elapsed time means a skipped hour is never produced, while a repeated hour is
        // visited twice; New York's "0 30 2" on 2024-03-10 moves on to March 11.
        s += 3600;
        tm = Local(s);
        if (tm.tm_hour == 0) goto wrap;
    }
    while (!Has(Minute, tm.tm_min)) {
        if (!added) {
            added = true;
            tm.tm_sec = 0;
            s = FromLocal(tm);
        }
        s += 60;
        tm = Local(s);
        if (tm.tm_min == 0) goto wrap;
    }
    // Steps one second at a time; no reset is needed because no smaller field exists.
    while (!Has(Second, tm.tm_sec)) {
        added = true;
        s += 1;
        tm = Local(s);
        if (tm.tm_sec == 0) goto wrap;
    }
    return std::chrono::system_clock::from_time_t(s);
}

TimePoint ConstantDelaySchedule::Next(TimePoint t) const {
    using std::chrono::seconds;
    const int64_t from = std::chrono::floor<seconds>(t).time_since_epoch().count();
    // Writing the check as last - from avoids an overflowing sum, e.g. "@every 2500000h" from 2024
    // passes the 2262 limit and returns none.
    const int64_t last = std::chrono::floor<seconds>(TimePoint::max()).time_since_epoch().count();
    if (Delay.count() > last - from) return TimePoint{};  // beyond what the clock can show
    return TimePoint(seconds(from + Delay.count()));
}

Result<std::shared_ptr<Schedule>> Parse(std::string_view spec) {
    while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.front()))) spec.remove_prefix(1);
    while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.back()))) spec.remove_suffix(1);
    // Only whitespace around the spec is trimmed before this point.
    if (spec.empty()) return {nullptr, errors::Plain("empty spec string")};
    if (spec.front() == '@') return ParseDescriptor(spec);

    std::vector<std::string_view> fields;
    // Fields are split on runs of any whitespace, so tabs and repeated spaces both work.
    for (size_t i = 0; i < spec.size();) {
        if (std::isspace(static_cast<unsigned char>(spec[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < spec.size() && !std::isspace(static_cast<unsigned char>(spec[j]))) ++j;
        fields.push_back(spec.substr(i, j - i));
        i = j;
    }
    if (fields.size() != 6) {
        return {nullptr, errors::Errorf("expected exactly 6 fields, found {}: {}", fields.size(), spec)};
    }
    auto s = std::make_shared<SpecSchedule>();
    // Pairs each field, second first, with its target bit set and its bounds.
    const std::array<std::pair<uint64_t*, const Bounds*>, 6> targets = {{{&s->Second, &kSeconds},
                                                                         {&s->Minute, &kMinutes},
                                                                         {&s->Hour, &kHours},
                                                                         {&s->Dom, &kDom},
                                                                         {&s->Month, &kMonths},
                                                                         {&s->Dow, &kDow}}};
    for (size_t i = 0; i < targets.size(); ++i) {
        auto bits = ParseField(fields[i], *targets[i].second);
        if (bits.err) return {nullptr, bits.err};
        *targets[i].first = bits.value;
    }
    return {s, {}};
}

// An optional sign, then one or more number-unit pairs whose values are added up; a bare "0" is
// the only form accepted without a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    const std::string original(text);
    auto invalid = [&] {
        return Result<std::chrono::nanoseconds>{{}, errors::Errorf("invalid duration \"{}\"", original)};
    };
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text == "0") return {std::chrono::nanoseconds(0), {}};
    if (text.empty()) return invalid();

    struct Unit {
        std::string_view name;
        double nanos;
    };
    // Both spellings of the micro sign are accepted; unit names must match exactly, so "1d" or a
    // missing unit fails.
    static constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"µs", 1e3}, {"μs", 1e3},
                                      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9}, {"h", 3600e9}};
    double total = 0;
    while (!text.empty()) {
        size_t i = 0;
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
        std::string number(text.substr(0, i));
        // Refuses an empty number, a lone ".", or a number with two dots.
        if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return invalid();
        text.remove_prefix(i);
        size_t u = 0;
        while (u < text.size() && !std::isdigit(static_cast<unsigned char>(text[u])) && text[u] != '.') ++u;
        std::string_view unit_name = text.substr(0, u);
        text.remove_prefix(u);
        const Unit* unit = nullptr;
        for (const Unit& candidate : kUnits) {
            if (candidate.name == unit_name) unit = &candidate;
        }
        if (unit == nullptr) return invalid();
        double value = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec != std::errc() || end != number.data() + number.size()) return invalid();
        total += value * unit->nanos;
        // 2^63 is the first value a signed 64-bit count cannot hold.
        if (!(total < 0x1p63)) return invalid();
    }
    // Rounds to the nearest nanosecond; the sign is applied only after that.
    auto nanos = static_cast<int64_t>(std::llround(total));
    return {std::chrono::nanoseconds(negative ? -nanos : nanos), {}};
}

}  // namespace service::cron
