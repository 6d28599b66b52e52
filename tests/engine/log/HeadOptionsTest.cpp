/*
 * Checks the head that goes before a message in the log: entry number, time, delta, process id,
 * level and thread. Most tests set options, fill a list of clock readings, pass messages through
 * an intake into a real log and compare the last entry's text. Options and readings have to be in
 * place before the message is accepted, as they are used at that moment. Two tests skip the log
 * and call the head and level functions directly.
 */
#include "engine/log/EntryLog.h"
#include "engine/log/Intake.h"
#include "engine/log/LineComposer.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <time.h>

using namespace vextrel;

namespace {

// 10:20:30.123456789 UTC on 14 November 2023.
constexpr std::uint64_t kSenderTime = 1'699'957'230'123'456'789u;

// With these fields the expected heads show WARN for level 2 and [worker] for the thread: the name
// wins over thread id 7.
EntryOrigin fieldsOrigin() {
    EntryOrigin origin(812);
    MessageFields fields;
    fields.time = kSenderTime;
    fields.level = 2;
    fields.threadId = 7;
    fields.threadName = "worker";
    origin.fields = fields;
    return origin;
}

// An intake into a log, its clock reading one time after the other; the sender's times read in UTC.
class HeadOptions : public testing::Test {
protected:
    void SetUp() override {
        // The sender's time is printed as local time, so the zone must be fixed for 10:20:30 to
        // come out on any machine. tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // The text of the log's last entry, without its line break.
    std::string lastEntry() const {
        const LogText& text = log.wholeText();
        const EntryIndex& index = log.entries();
        // Needs at least one accepted message: on an empty log the unsigned subtraction would wrap
        // around.
        const std::size_t last = index.size() - 1;
        std::string entry = text.copy(index.start(last), index.end(last, text.size()) - index.start(last));
        // Only the final break goes. Breaks inside the entry stay, as the HeaderLayout case
        // expects.
        if (entry.ends_with("\r\n"))
            entry.resize(entry.size() - 2);
        return entry;
    }

    test::TextDisplay display;
    EntryLog log{display, test::unknownProcesses()};
    Options options;
    // One reading is used per message. A test that lists too few fails, because at() throws past
    // the end.
    std::vector<TimeOfDay> times;
    std::size_t reads = 0;
    // The log and intake refer to members declared above them, so this order matters for both
    // construction and destruction.
    Intake intake{options, log, [this] { return times.at(reads++); }};
};

struct HeadCase {
    const char *name;
    // Changes on top of the default options, which already show the number and the process id. The
    // off list is applied last and wins if an option is in both.
    std::vector<Option> on;
    std::vector<Option> off;
    const char *entry;
};

class HeadOptionLines : public HeadOptions, public testing::WithParamInterface<HeadCase> {};

// The second of two messages with fields, 4213 µs after the first.
TEST_P(HeadOptionLines, ComposesTheHeadFromTheMessagesOrigin) {
    const HeadCase& c = GetParam();
    for (const Option option : c.on)
        options.set(option, true);
    for (const Option option : c.off)
        options.set(option, false);
    // The first message gives the second its number 2 and the start of its delta. 4213 µs shows as
    // .004 in milliseconds, .004213 in microseconds and +0.004213 as a delta.
    times = {{14, 5, 9, 0}, {14, 5, 9, 4213}};
    intake.accept(fieldsOrigin(), "first");
    intake.accept(fieldsOrigin(), "Init done");
    EXPECT_EQ(lastEntry(), c.entry);
}

// The two clocks are told apart by their values: 14:05:09 is the intake's reading, 10:20:30 the
// sender's. Fractions are cut, not rounded, so 123456789 ns gives .123456. Choosing milliseconds
// or microseconds shows the time even without InsrtTime, while SenderTime alone only selects the
// source.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadOptionLines,
    testing::Values(
        HeadCase{"AllOff", {}, {}, "2. PID: 812 Init done"},
        HeadCase{"Milliseconds", {Option::TimeMilliseconds}, {}, "2. 14:05:09.004 PID: 812 Init done"},
        HeadCase{"Microseconds", {Option::TimeMicroseconds}, {}, "2. 14:05:09.004213 PID: 812 Init done"},
        HeadCase{"MicrosecondsOverMilliseconds",
                 {Option::TimeMilliseconds, Option::TimeMicroseconds, Option::InsrtTime},
                 {},
                 "2. 14:05:09.004213 PID: 812 Init done"},
        HeadCase{"Delta", {Option::TimeDelta}, {}, "2. +0.004213 PID: 812 Init done"},
        HeadCase{"SenderTimeAloneShowsNoTime", {Option::SenderTime}, {}, "2. PID: 812 Init done"},
        HeadCase{"SenderTime", {Option::SenderTime, Option::InsrtTime}, {}, "2. 10:20:30 PID: 812 Init done"},
        HeadCase{"SenderTimeMicroseconds",
                 {Option::SenderTime, Option::TimeMicroseconds},
                 {},
                 "2. 10:20:30.123456 PID: 812 Init done"},
        // Both messages carry the same sender's time.
        HeadCase{"SenderTimeDelta",
                 {Option::SenderTime, Option::TimeDelta},
                 {},
                 "2. +0.000000 PID: 812 Init done"},
        HeadCase{"Level", {Option::InsrtLevel}, {}, "2. PID: 812 WARN  Init done"},
        HeadCase{"Thread", {Option::InsrtThread}, {}, "2. PID: 812 [worker] Init done"},
        HeadCase{"LevelAndThreadWithoutNumberAndPid",
                 {Option::InsrtLevel, Option::InsrtThread},
                 {Option::Numbers, Option::ProcId},
                 "WARN  [worker] Init done"},
        HeadCase{"Everything",
                 {Option::InsrtTime, Option::TimeMilliseconds, Option::TimeDelta, Option::InsrtLevel,
                  Option::InsrtThread},
                 {},
                 "2. 14:05:09.004 +0.004213 PID: 812 WARN  [worker] Init done"},
        HeadCase{"HeaderLayout",
                 {Option::ToCaption, Option::InsrtLevel},
                 {},
                 "\r\n2. PID: 812 WARN  \r\nInit done"}),
    [](const testing::TestParamInfo<HeadCase>& p) { return std::string(p.param.name); });

TEST_F(HeadOptions, WithTheNewOptionsOffEveryHeadIsTodays) {
    const Option old[] = {Option::Numbers, Option::InsrtTime, Option::ProcId, Option::ToCaption};
    // Bit i switches old[i], so the 16 values cover every combination; 5, for example, turns on
    // Numbers and ProcId.
    for (unsigned bits = 0; bits < 16; ++bits) {
        Options plain;
        for (unsigned i = 0; i < 4; ++i)
            plain.set(old[i], (bits >> i) & 1u);
        std::string head;
        // The origin's level and thread and the delta text are passed in though their options are
        // off; any of them appearing in the head would break the match.
        composeHeadFrom(head, plain, 12, fieldsOrigin(), "14:05:09", "+9.000000");
        EXPECT_EQ(head + "Init done", composeLine(plain, 12, 812, "Init done", "14:05:09")) << bits;
    }
}

TEST_F(HeadOptions, PartsAMessageDoesNotCarryAreLeftOut) {
    options.set(Option::InsrtLevel, true);
    options.set(Option::InsrtThread, true);
    options.set(Option::SenderTime, true);
    options.set(Option::InsrtTime, true);
    times = {{14, 5, 9}, {14, 5, 10}, {14, 5, 11}};
    intake.accept(EntryOrigin(812), "plain");
    EXPECT_EQ(lastEntry(), "1. 14:05:09 PID: 812 plain");

    EntryOrigin idOnly(812);
    // Fields must exist before the thread id can be set through them. They hold no time or level,
    // so the head falls back to the clock's 14:05:10, leaves out the level and shows the id in
    // place of a name.
    idOnly.fields = MessageFields{};
    idOnly.fields->threadId = 4242;
    intake.accept(idOnly, "thread id");
    EXPECT_EQ(lastEntry(), "2. 14:05:10 PID: 812 [4242] thread id");

    // A syslog severity is a level too: err.
    intake.accept(EntryOrigin(812, std::uint8_t{3}, "-"), "from syslog");
    EXPECT_EQ(lastEntry(), "3. 14:05:11 PID: 812 ERROR from syslog");
}

TEST_F(HeadOptions, LevelWordsOnTheSendersScale) {
    // Shorter words are padded to five characters, so what follows the level lines up.
    const char *const words[] = {"DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    for (std::uint8_t level = 0; level < 5; ++level)
        EXPECT_EQ(levelWord(level), words[level]);
}

TEST_F(HeadOptions, DeltaStepsOverMidnightAndStartsAgainAfterClear) {
    options.set(Option::TimeDelta, true);
    options.set(Option::ProcId, false);
    // From 23:59:59.999000 to 00:00:00.001500 is 1000 + 1500 = 2500 µs, not almost a day
    // backwards. The next step is 1,000,000 - 1500 = 998,500 µs.
    times = {{23, 59, 59, 999'000}, {0, 0, 0, 1'500}, {0, 0, 1, 0}, {0, 0, 3, 0}};
    intake.accept(EntryOrigin(1), "a");
    EXPECT_EQ(lastEntry(), "1. +0.000000 a");
    intake.accept(EntryOrigin(1), "b");
    EXPECT_EQ(lastEntry(), "2. +0.002500 b");
    intake.accept(EntryOrigin(1), "c");
    EXPECT_EQ(lastEntry(), "3. +0.998500 c");
    // Clearing forgets the previous time as well as the count: "d" comes two seconds after "c" but
    // gets number 1 and a zero delta.
    intake.clear();
    intake.accept(EntryOrigin(1), "d");
    EXPECT_EQ(lastEntry(), "1. +0.000000 d");
    EXPECT_EQ(deltaText(-1'250'000), "-1.250000");
}

TEST_F(HeadOptions, ARunWithHeadsFromTheOriginMatchesOneAtATime) {
    options.set(Option::InsrtLevel, true);
    options.set(Option::TimeMicroseconds, true);
    times = {{1, 2, 3, 4}, {1, 2, 3, 5}};
    const std::string_view texts[] = {"one", "two"};
    // The texts share one origin, yet the clock is read for each: the second entry shows 5 µs, not
    // the 4 µs of the first.
    intake.acceptRun(fieldsOrigin(), {.texts = texts});
    EXPECT_EQ(lastEntry(), "2. 01:02:03.000005 PID: 812 WARN  two");
}

} // namespace
