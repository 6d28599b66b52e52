/*
 * Turns a locale's time pattern into a handful of settings and prints times of day by them. The
 * pattern is scanned once, token by token, into a LocaleTimeInfo; format() reads only those
 * settings and never sees the pattern. The two clock functions at the end supply the values to
 * print, splitting a clock reading into local hour, minute, second and microsecond.
 */
#include "engine/log/TimeFormat.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include <time.h>

namespace vextrel {

namespace {

// With twoDigits, 5 becomes "05" while 12 stays "12"; a negative value is written as it is,
// without padding.
void appendNumber(std::string& out, int value, bool twoDigits) {
    if (twoDigits && value >= 0 && value < 10)
        out += '0';
    out += std::to_string(value);
}

char toAsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char toAsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string mapCase(std::string text, char (*map)(char)) {
    for (char& c : text)
        c = map(c);
    return text;
}

bool isPatternLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// One pass with a little state: afterHour is on from the first hour token until the next token
// that is neither a marker nor a further hour-independent literal, and the literal text met
// meanwhile becomes the separator.
LocaleTimeInfo LocaleTimeInfo::fromPattern(std::string_view pattern, std::string am, std::string pm) {
    LocaleTimeInfo info;
    std::optional<std::size_t> hourAt;   // index of the hour token
    std::optional<std::size_t> markerAt; // index of the AM/PM token
    bool afterHour = false;              // collecting the literal text between hour and minutes
    bool separatorDone = false;
    std::string literal;
    std::string markerForm;

    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
            // Quoted literal; '' inside or outside quotes is one apostrophe.
            std::string quoted;
            ++i;
            // A quote directly after the opening one is taken as an apostrophe, so an empty quoted
            // literal cannot be written.
            if (i < pattern.size() && pattern[i] == '\'') {
                quoted = "'";
                ++i;
            } else {
                // A quote that is never closed runs to the end of the pattern.
                while (i < pattern.size()) {
                    if (pattern[i] == '\'') {
                        if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                            quoted += '\'';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    quoted += pattern[i++];
                }
            }
            // Literals before the hour or after the minutes are dropped here.
            if (afterHour)
                literal += quoted;
            continue;
        }
        if (!isPatternLetter(c)) {
            if (afterHour)
                literal += c;
            ++i;
            continue;
        }

        std::size_t end = i + 1;
        if (c == 'a' || c == 'A') {
            // "AP", "ap", "Ap", "aP" or a lone "A"/"a".
            if (end < pattern.size() && (pattern[end] == 'p' || pattern[end] == 'P'))
                ++end;
        } else {
            // A run of the same letter is one token, so "mm" is read once and "Hh" would be two
            // tokens.
            while (end < pattern.size() && pattern[end] == c)
                ++end;
        }
        const std::string_view token = pattern.substr(i, end - i);

        // Only the first hour token counts; a later one falls through to the branches below.
        if ((c == 'h' || c == 'H') && !hourAt) {
            hourAt = i;
            info.leadingZero = token.size() >= 2;
            afterHour = true;
        } else if (c == 'm' && afterHour && !separatorDone) {
            // "H.mm" gives "."; "HHmm" gives an empty separator, so the default ":" is replaced by
            // nothing and 14:05:09 prints as 140509.
            info.separator = literal;
            separatorDone = true;
            afterHour = false;
        } else if ((c == 'a' || c == 'A') && !markerAt) {
            markerAt = i;
            markerForm = std::string(token);
        } else if (afterHour) {
            // Something other than minutes follows the hour: no separator to read here.
            afterHour = false;
        }
        i = end;
    }

    if (markerAt) {
        info.twelveHour = true;
        // Without an hour token there is nothing to compare with, and the marker goes last.
        info.markerFirst = hourAt && *markerAt < *hourAt;
        if (markerForm == "AP" || markerForm == "A") {
            am = mapCase(std::move(am), toAsciiUpper);
            pm = mapCase(std::move(pm), toAsciiUpper);
        } else if (markerForm == "ap" || markerForm == "a") {
            am = mapCase(std::move(am), toAsciiLower);
            pm = mapCase(std::move(pm), toAsciiLower);
        }
    }
    info.amText = std::move(am);
    info.pmText = std::move(pm);
    return info;
}

// Works on copies of the fields it changes. The marker pointer stays null on a 24-hour clock,
// which switches off both places that write it.
std::string TimeFormat::format(const TimeOfDay& time, int fractionDigits) const {
    int hour = time.hour;
    const std::string *marker = nullptr;
    if (m_info.twelveHour) {
        // Chosen before the hour is reduced, since 13 and 1 look alike afterwards. Hour 0 becomes
        // 12 with the AM text, 12 stays 12 with the PM text, and 13 becomes 1.
        marker = hour < 12 ? &m_info.amText : &m_info.pmText;
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }

    std::string out;
    out.reserve(16 + m_info.amText.size() + m_info.pmText.size() + 2 * m_info.separator.size());
    if (marker && m_info.markerFirst) {
        out += *marker;
        out += ' ';
    }
    appendNumber(out, hour, m_info.leadingZero);
    out += m_info.separator;
    appendNumber(out, time.minute, true);
    out += m_info.separator;
    appendNumber(out, time.second, true);
    if (fractionDigits > 0) {
        char digits[6];
        int value = time.microsecond;
        // Filled from the last digit back so that leading zeros are kept: 45000 microseconds give
        // "045000", of which three digits are "045". Cutting the digits short truncates and never
        // rounds, so the seconds need no carry.
        for (int i = 5; i >= 0; --i, value /= 10)
            digits[i] = static_cast<char>('0' + value % 10);
        out += '.';
        out.append(digits, static_cast<std::size_t>(std::min(fractionDigits, 6)));
    }
    if (marker && !m_info.markerFirst) {
        out += ' ';
        out += *marker;
    }
    return out;
}

TimeOfDay localTimeOfDay() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    // If the conversion fails, the result is midnight, the zeros of a default TimeOfDay.
    if (!localtime_r(&now.tv_sec, &local))
        return {};
    return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000)};
}

TimeOfDay localTimeOfDayAt(std::uint64_t nanoseconds) {
    // Whole seconds go through the time zone and the rest becomes microseconds: 1'500'000'000
    // gives second 1 and 500000 microseconds.
    const auto seconds = static_cast<std::time_t>(nanoseconds / 1'000'000'000u);
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return {};
    return {local.tm_hour, local.tm_min, local.tm_sec,
            static_cast<int>(nanoseconds % 1'000'000'000u / 1000u)};
}

} // namespace vextrel
