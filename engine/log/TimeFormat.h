#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vextrel {

// A local time of day, as the intake's clock hands it over. Hours 0..23, minutes and seconds 0..59,
// microseconds 0..999999.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    // Microseconds since midnight.
    constexpr std::int64_t sinceMidnight() const {
        return ((std::int64_t{hour} * 60 + minute) * 60 + second) * 1'000'000 + microsecond;
    }
};

// What the long time format needs to know about the user's locale. The window fills it from the
// locale it sees; the engine never looks at the system locale itself.
struct LocaleTimeInfo {
    bool leadingZero = true;
    bool twelveHour = false;
    std::string amText;
    std::string pmText;
    bool markerFirst = false;
    std::string separator = ":";

    // Reads a Qt/CLDR-style time pattern ("HH:mm:ss", "h:mm:ss AP", "AP h:mm:ss", "H.mm.ss t").
    // A doubled hour letter asks for a leading zero; an AP/ap/A/a marker means a 12-hour clock, and
    // its place before or after the hour decides where the marker goes; the text between the hour and
    // the minutes (quotes removed) is the separator. "AP"/"A" show the marker texts in capitals and
    // "ap"/"a" in small letters (ASCII letters only; other bytes are kept); mixed forms keep them as
    // given. Everything else in the pattern (seconds fractions, time zone, literals) is not used:
    // the long format is always hour, minutes, seconds and the marker. A pattern without an hour or
    // minutes keeps the defaults for what it does not say.
    static LocaleTimeInfo fromPattern(std::string_view qtStylePattern, std::string am, std::string pm);
};

// The long time format of log lines: the hour (with or without a leading zero), then minutes and
// seconds with two digits each, joined by the locale's separator; on a 12-hour clock the AM or PM
// text follows after a space, or comes first followed by a space.
class TimeFormat {
public:
    // 24-hour clock with leading zeros and ":" (14:05:09).
    TimeFormat() = default;
    explicit TimeFormat(LocaleTimeInfo info) : m_info(std::move(info)) {}

    // `fractionDigits` (0, 3 or 6) digits of the second follow the seconds after a full stop.
    std::string format(const TimeOfDay& time, int fractionDigits = 0) const;
    const LocaleTimeInfo& info() const { return m_info; }

private:
    LocaleTimeInfo m_info;
};

// The current local time of day from the system clock and time zone: the clock the program hands to
// the intake. Tests hand it a fixed clock instead.
TimeOfDay localTimeOfDay();
// The local time of day of an instant given in nanoseconds since 1970 (a sender's clock).
TimeOfDay localTimeOfDayAt(std::uint64_t nanoseconds);

} // namespace vextrel
