/*
 * Checks how a time of day is written from a locale's time settings, and how those settings are
 * read out of a locale's pattern string. One table hands settings straight to the formatter and
 * compares the text. The other starts from a pattern, checks the settings parsed from it and then
 * passes them to the same formatter, so a formatting error can fail cases in both tables. Each
 * case builds its own values, so the cases do not depend on the order they run in.
 */
#include "engine/log/TimeFormat.h"

#include <gtest/gtest.h>

#include <string>

using vextrel::LocaleTimeInfo;
using vextrel::TimeFormat;
using vextrel::TimeOfDay;

namespace {

// The marker texts are filled in for 24-hour settings too, so a marker that leaked into 24-hour
// output would fail the comparison.
LocaleTimeInfo locale(bool leadingZero, bool twelveHour, bool markerFirst = false,
                      std::string separator = ":", std::string am = "AM", std::string pm = "PM") {
    LocaleTimeInfo info;
    info.leadingZero = leadingZero;
    info.twelveHour = twelveHour;
    info.markerFirst = markerFirst;
    info.separator = std::move(separator);
    info.amText = std::move(am);
    info.pmText = std::move(pm);
    return info;
}

// One row of the table; the name becomes part of the test's name, so it must be unique and made of
// characters gtest accepts there.
struct FormatCase {
    const char *name;
    LocaleTimeInfo info;
    TimeOfDay time;
    const char *expected;
};

class LongTimeFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(LongTimeFormat, Formats) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(TimeFormat(c.info).format(c.time), c.expected);
}

// The 12-hour rows sit on the edges of the clock: hour 0 gives 12 AM, 11:59:59 is still AM, hour
// 12 gives 12 PM, and 14 gives 2 PM. The leading zero setting affects the hour alone: 8:05:09
// without it keeps 05 and 09.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongTimeFormat,
    testing::Values(
        FormatCase{"H24LeadingZeroAfternoon", locale(true, false), {14, 5, 9}, "14:05:09"},
        FormatCase{"H24LeadingZeroMorning", locale(true, false), {9, 5, 9}, "09:05:09"},
        FormatCase{"H24LeadingZeroMidnight", locale(true, false), {0, 0, 0}, "00:00:00"},
        FormatCase{"H24NoLeadingZeroMorning", locale(false, false), {9, 5, 9}, "9:05:09"},
        FormatCase{"H24NoLeadingZeroMidnight", locale(false, false), {0, 0, 0}, "0:00:00"},
        FormatCase{"H24IgnoresMarkerTexts", locale(true, false), {23, 59, 59}, "23:59:59"},
        FormatCase{"H12MarkerAfterAfternoon", locale(false, true), {14, 5, 9}, "2:05:09 PM"},
        FormatCase{"H12MarkerAfterMidnightIs12AM", locale(false, true), {0, 0, 0}, "12:00:00 AM"},
        FormatCase{"H12MarkerAfterLastMorningSecond", locale(false, true), {11, 59, 59}, "11:59:59 AM"},
        FormatCase{"H12MarkerAfterNoonIs12PM", locale(false, true), {12, 0, 0}, "12:00:00 PM"},
        FormatCase{"H12LeadingZero", locale(true, true), {14, 5, 9}, "02:05:09 PM"},
        FormatCase{"H12MarkerFirst", locale(false, true, true), {14, 5, 9}, "PM 2:05:09"},
        FormatCase{"H12MarkerFirstMultiByteText",
                   locale(false, true, true, ":", "\xE4\xB8\x8A\xE5\x8D\x88", "\xE4\xB8\x8B\xE5\x8D\x88"),
                   {9, 30, 0},
                   "\xE4\xB8\x8A\xE5\x8D\x88 9:30:00"},
        FormatCase{"OtherSeparator", locale(true, false, false, "."), {14, 5, 9}, "14.05.09"},
        FormatCase{"LongerSeparator", locale(false, false, false, " h "), {8, 5, 9}, "8 h 05 h 09"}),
    [](const testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// Hour 7 is below ten, so the expected text shows the zero, and the absence of a marker shows the
// 24-hour clock.
TEST(LongTimeFormat, DefaultIs24HourWithLeadingZero) {
    EXPECT_EQ(TimeFormat().format({7, 8, 9}), "07:08:09");
}

// The settings expected from a pattern, with two times written by them.
struct PatternCase {
    const char *name;
    const char *pattern;
    bool leadingZero;
    bool twelveHour;
    bool markerFirst;
    const char *separator;
    const char *afternoon; // 14:05:09 in the resulting format
    const char *morning;   // 09:05:09
};

class TimePattern : public testing::TestWithParam<PatternCase> {};

// Two times are needed: 14 tells the 12-hour clock from the 24-hour one, while 9 shows whether a
// 24-hour hour gets its zero.
TEST_P(TimePattern, DescribesTheLocale) {
    const PatternCase& c = GetParam();
    const LocaleTimeInfo info = LocaleTimeInfo::fromPattern(c.pattern, "AM", "PM");
    EXPECT_EQ(info.leadingZero, c.leadingZero);
    EXPECT_EQ(info.twelveHour, c.twelveHour);
    EXPECT_EQ(info.markerFirst, c.markerFirst);
    EXPECT_EQ(info.separator, c.separator);
    const TimeFormat format(info);
    EXPECT_EQ(format.format({14, 5, 9}), c.afternoon);
    EXPECT_EQ(format.format({9, 5, 9}), c.morning);
}

// One separator serves both gaps, the text between hours and minutes: in the quoted case h is used
// twice, and the quoted m and s do not appear, giving 14h05h09. Zone letters are dropped as well.
// A marker in front is followed by a space even where the pattern has none, and a doubled
// apostrophe stands for one apostrophe.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimePattern,
    testing::Values(
        PatternCase{"Russian", "HH:mm:ss", true, false, false, ":", "14:05:09", "09:05:09"},
        PatternCase{"NoLeadingZero", "H:mm:ss", false, false, false, ":", "14:05:09", "9:05:09"},
        PatternCase{"UsEnglish", "h:mm:ss AP", false, true, false, ":", "2:05:09 PM", "9:05:09 AM"},
        PatternCase{"UsEnglishWithZone", "h:mm:ss AP t", false, true, false, ":", "2:05:09 PM", "9:05:09 AM"},
        PatternCase{"MarkerFirst", "AP h:mm:ss", false, true, true, ":", "PM 2:05:09", "AM 9:05:09"},
        PatternCase{"MarkerFirstNoSpace", "APh:mm:ss", false, true, true, ":", "PM 2:05:09", "AM 9:05:09"},
        PatternCase{"LowerCaseMarker", "hh:mm:ss ap", true, true, false, ":", "02:05:09 pm", "09:05:09 am"},
        PatternCase{"SingleLetterMarker", "a h:mm:ss", false, true, true, ":", "pm 2:05:09", "am 9:05:09"},
        PatternCase{"DotSeparatorAndZone", "H.mm.ss t", false, false, false, ".", "14.05.09", "9.05.09"},
        PatternCase{"QuotedSeparator", "HH'h'mm'm'ss's'", true, false, false, "h", "14h05h09", "09h05h09"},
        PatternCase{"QuotedLettersAreNoMarker", "HH:mm:ss 'at' z", true, false, false, ":", "14:05:09",
                    "09:05:09"},
        PatternCase{"EscapedApostrophe", "HH''mm''ss", true, false, false, "'", "14'05'09", "09'05'09"}),
    [](const testing::TestParamInfo<PatternCase>& p) { return std::string(p.param.name); });

// A marker written AP puts the locale's texts in upper case and ap in lower case; the mixed Ap
// leaves p.m. as it was given.
TEST(TimePattern, MixedCaseMarkerKeepsTheLocaleTexts) {
    const LocaleTimeInfo info = LocaleTimeInfo::fromPattern("h:mm:ss Ap", "a.m.", "p.m.");
    EXPECT_EQ(TimeFormat(info).format({14, 5, 9}), "2:05:09 p.m.");
    // Case mapping touches ASCII letters only; other bytes go through unchanged.
    const LocaleTimeInfo upper = LocaleTimeInfo::fromPattern("h:mm:ss AP", "am\xC3\xA9", "pm\xC3\xA9");
    EXPECT_EQ(TimeFormat(upper).format({14, 5, 9}), "2:05:09 PM\xC3\xA9");
}

} // namespace
