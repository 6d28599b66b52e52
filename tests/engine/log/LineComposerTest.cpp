/*
 * Checks the text of a single entry and the numbering in front of it. composeLine() is given
 * options, a number, a process id, the message and a ready time text, and its result is compared
 * byte for byte; the line break that ends an entry in the log is not part of it. The counter is
 * tested both as a plain step and as digits advanced in place, and the two must agree.
 */
#include "engine/log/LineComposer.h"
#include "engine/log/TimeFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

using vextrel::composeLine;
using vextrel::nextMessageCount;
using vextrel::Option;
using vextrel::Options;
using vextrel::SeparatorLine;

namespace {

struct ComposeCase {
    const char *name;
    bool numbers;
    bool time;
    bool pid;
    bool header;
    const char *entry;
};

class LineComposition : public testing::TestWithParam<ComposeCase> {};

TEST_P(LineComposition, ComposesTheEntryFromTheOptions) {
    const ComposeCase& c = GetParam();
    Options options;
    options.set(Option::Numbers, c.numbers);
    options.set(Option::InsrtTime, c.time);
    options.set(Option::ProcId, c.pid);
    options.set(Option::ToCaption, c.header);
    const std::string timeText = vextrel::TimeFormat().format({14, 5, 9});
    EXPECT_EQ(composeLine(options, 12, 812, "Init done", timeText), c.entry);
}

// Header layout with no prefixes still keeps both line breaks, which leaves an empty head line.
INSTANTIATE_TEST_SUITE_P(
    Table, LineComposition,
    testing::Values(ComposeCase{"Defaults", true, false, true, false, "12. PID: 812 Init done"},
                    ComposeCase{"NumberTimePid", true, true, true, false, "12. 14:05:09 PID: 812 Init done"},
                    ComposeCase{"TextOnly", false, false, false, false, "Init done"},
                    ComposeCase{"NumberOnly", true, false, false, false, "12. Init done"},
                    ComposeCase{"TimeOnly", false, true, false, false, "14:05:09 Init done"},
                    ComposeCase{"HeaderNumberPid", true, false, true, true, "\r\n12. PID: 812 \r\nInit done"},
                    ComposeCase{"HeaderWithoutPrefixes", false, false, false, true, "\r\n\r\nInit done"}),
    [](const testing::TestParamInfo<ComposeCase>& p) { return std::string(p.param.name); });

TEST(LineComposition, DefaultOptionsAreNumbersAndProcessId) {
    const Options defaults;
    // A time text is handed over although the option is off; it must not appear.
    EXPECT_EQ(composeLine(defaults, 12, 812, "Init done", "14:05:09"), "12. PID: 812 Init done");
}

TEST(LineComposition, EmptyTextLeavesThePrefixesWithTheirTrailingSpace) {
    EXPECT_EQ(composeLine(Options(), 12, 812, "", ""), "12. PID: 812 ");
}

TEST(LineComposition, ProcessIdIsWrittenUnsigned) {
    EXPECT_EQ(composeLine(Options(), 1, 4294967295u, "x", ""), "1. PID: 4294967295 x");
    // 2147483648 is the first id that a signed 32-bit number would show with a minus sign.
    EXPECT_EQ(composeLine(Options(), 1, 2147483648u, "x", ""), "1. PID: 2147483648 x");
    EXPECT_EQ(composeLine(Options(), 1, 0, "x", ""), "1. PID: 0 x");
}

TEST(LineComposition, TextIsTakenAsItCame) {
    Options header;
    header.set(Option::ToCaption, true);
    // Breaks are added around the head alone; the lone LF, the tab and the final CR pass through.
    EXPECT_EQ(composeLine(header, 3, 7, "a\r\nb\n\tc\r", ""), "\r\n3. PID: 7 \r\na\r\nb\n\tc\r");
}

TEST(MessageCounter, WrapsAsA32BitSignedInteger) {
    EXPECT_EQ(nextMessageCount(0), 1);
    EXPECT_EQ(nextMessageCount(INT32_MAX), INT32_MIN);
    EXPECT_EQ(nextMessageCount(-1), 0);
    // A wrapped counter shows with its minus sign.
    EXPECT_EQ(composeLine(Options(), nextMessageCount(INT32_MAX), 812, "x", ""), "-2147483648. PID: 812 x");
}

// The text counted on in place is the number's own, through each carry to one digit more and through
// the wrap to the minus sign and back; writeAt() writes it and returns its end.
TEST(MessageCounter, CountsItsTextOnInPlace) {
    // Five steps from each start cross the point of interest: 8 goes through 9 to 10, INT32_MAX -
    // 2 reaches the maximum at the second step and INT32_MIN at the third, and -3 passes through 0
    // and loses its sign. From 999 the very first step carries.
    for (const std::int32_t start : {0, 8, 98, 999, 999999998, INT32_MAX - 2, INT32_MIN, -3}) {
        vextrel::CountText count(start);
        std::int32_t expected = start;
        for (int step = 0; step < 5; ++step) {
            count.advance();
            expected = nextMessageCount(expected);
            ASSERT_EQ(count.value(), expected);
            ASSERT_EQ(count.text(), std::to_string(expected));
            char out[vextrel::CountText::kWrittenBytes];
            const char *const end = count.writeAt(out);
            // The length is taken from the returned end, so the check does not rely on a
            // terminating zero.
            ASSERT_EQ(std::string_view(out, static_cast<std::size_t>(end - out)), std::to_string(expected));
        }
    }
}

TEST(SeparatorLine, IsEightyHyphens) {
    EXPECT_EQ(SeparatorLine, std::string(80, '-'));
}

} // namespace
