/*
 * Puts messages into the intake and checks what the log holds afterwards. The first tests use
 * accept() over a view that records its calls, flip options on the shared Options object, notify
 * the intake where a command does, and compare the text, the held lines, the count and the clock
 * reads. The table that follows feeds the same ten messages to two full logs, one by one into the
 * first and through acceptRun() into the second, and requires both to end alike. prepare() sets up
 * the state the messages meet, and finish() winds it up before the final comparison.
 */
#include "engine/log/Intake.h"
#include "engine/log/EntryLog.h"
#include "engine/log/LineComposer.h"
#include "engine/text/LogText.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace vextrel;

namespace {

constexpr std::string_view kInitialText = "Debug  message information:\r\n";

// The in-memory log view, recording how it was called so a test can tell one batch from many appends.
class RecordingView final : public LogView {
public:
    void append(std::string_view entry) override {
        calls.push_back("append");
        text.append(entry);
    }
    void appendBatch(const std::vector<std::string>& entries) override {
        calls.push_back("batch of " + std::to_string(entries.size()));
        text.appendBatch(entries);
    }
    void clear() override {
        calls.push_back("clear");
        text.clear();
    }

    LogText text{kInitialText};
    std::vector<std::string> calls;
};

class IntakeTest : public testing::Test {
protected:
    void send(std::string_view text, std::uint32_t processId = 812) {
        intake.accept(decodeLogMessage(processId, text.data(), text.size()));
    }

    // Flips a checkable command and tells the intake, as the window's action does.
    void togglePause(bool checked) {
        // The option has to change first, since pauseChanged() takes no argument and learns the
        // new state from the options.
        options.set(Option::Suspend, checked);
        intake.pauseChanged();
    }
    void toggleStop(bool checked) {
        options.set(Option::Stop, checked);
        intake.stopChanged();
    }

    // The view's lines after the initial one, without the empty line after the last CR LF.
    std::vector<std::string> newLines() const {
        std::vector<std::string> lines;
        // After the initial line and one message the text has three lines, the last one empty, and
        // only index 1 is taken. Once Clear has removed the initial line this would skip a
        // message, so the tests that clear compare bytes instead.
        for (std::size_t i = 1; i + 1 < view.text.lineCount(); ++i)
            lines.emplace_back(view.text.line(i));
        return lines;
    }

    Options options;
    RecordingView view;
    TimeOfDay now{14, 5, 9};
    int clockReads = 0;
    // Constructed last because it refers to the options and the view. The clock reads `now` at
    // each call, so a test can change the time between messages, and it counts its calls.
    Intake intake{options, view, [this] {
                      ++clockReads;
                      return now;
                  }};
};

using Lines = std::vector<std::string>;
const std::string kSeparator(SeparatorLine);

TEST_F(IntakeTest, AppendsNumberedLinesAfterTheInitialLine) {
    EXPECT_EQ(intake.MessageCount(), 0);
    send("a");
    send("b");
    send("c");
    EXPECT_EQ(view.text.bytes(),
              std::string(kInitialText) + "1. PID: 812 a\r\n2. PID: 812 b\r\n3. PID: 812 c\r\n");
    EXPECT_EQ(intake.MessageCount(), 3);
    EXPECT_TRUE(intake.HeldLines().empty());
    EXPECT_EQ(clockReads, 0) << "the clock is read only for lines that show the time";
}

TEST_F(IntakeTest, SeparatorFollowsEachLine) {
    options.set(Option::Splitter, true);
    send("a");
    send("b");
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 a", kSeparator, "2. PID: 812 b", kSeparator}));
}

TEST_F(IntakeTest, StopDropsMessagesWithoutCountingThem) {
    send("a");
    toggleStop(true);
    send("b");
    send("c");
    EXPECT_EQ(intake.MessageCount(), 1);
    toggleStop(false);
    send("d");
    // `d` gets number 2: the two messages dropped under Stop left no gap.
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 a", "2. PID: 812 d"}));
}

TEST_F(IntakeTest, PauseHoldsLinesUntilReleased) {
    send("a");
    const std::string before(view.text.bytes());
    togglePause(true);
    send("b");
    send("c");
    EXPECT_EQ(view.text.bytes(), before);
    EXPECT_EQ(intake.HeldLines(), (Lines{"2. PID: 812 b", "3. PID: 812 c"}));
    EXPECT_EQ(intake.MessageCount(), 3) << "held messages count";

    // Forgets the append of `a`, so that only calls made from here on are compared. Two held lines
    // must come as one batch, not as two appends.
    view.calls.clear();
    togglePause(false);
    EXPECT_EQ(view.calls, (Lines{"batch of 2"}));
    EXPECT_TRUE(intake.HeldLines().empty());
    send("d");
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 a", "2. PID: 812 b", "3. PID: 812 c", "4. PID: 812 d"}));
}

TEST_F(IntakeTest, PauseWithSeparatorHoldsLineAndSeparatorPairs) {
    options.set(Option::Splitter, true);
    togglePause(true);
    send("a");
    send("b");
    // Line and separator are held as entries of their own, so two messages make four held entries.
    const Lines expected{"1. PID: 812 a", kSeparator, "2. PID: 812 b", kSeparator};
    EXPECT_EQ(intake.HeldLines(), expected);
    togglePause(false);
    EXPECT_EQ(newLines(), expected);
    EXPECT_TRUE(intake.HeldLines().empty());
}

TEST_F(IntakeTest, ReleasingAnEmptyPauseLeavesTheViewAlone) {
    togglePause(true);
    togglePause(false);
    // Not even an empty batch is passed on.
    EXPECT_TRUE(view.calls.empty());
    EXPECT_EQ(view.text.bytes(), kInitialText);
}

TEST_F(IntakeTest, PauseAndStopDropNewMessagesButReleaseStillMovesHeldOnes) {
    togglePause(true);
    send("a");
    toggleStop(true);
    send("b");
    // Stop is looked at for new messages, not for lines already held, so `b` is gone while `a`
    // waits with its number.
    EXPECT_EQ(intake.HeldLines(), (Lines{"1. PID: 812 a"}));
    togglePause(false); // Stop stays on
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 a"}));
    EXPECT_EQ(intake.MessageCount(), 1);
}

TEST_F(IntakeTest, ClearWhilePausedDiscardsHeldLinesAndRestartsNumbering) {
    send("a");
    togglePause(true);
    send("b");
    send("c");
    intake.clear();
    EXPECT_EQ(view.text.bytes(), "") << "the initial line goes too";
    EXPECT_TRUE(intake.HeldLines().empty());
    // The count includes held messages, so it falls from 3 to 0 together with them and `d` becomes
    // number 1.
    EXPECT_EQ(intake.MessageCount(), 0);

    send("d");
    EXPECT_EQ(intake.HeldLines(), (Lines{"1. PID: 812 d"})) << "Pause is still on after Clear";
    togglePause(false);
    EXPECT_EQ(view.text.bytes(), "1. PID: 812 d\r\n");
}

TEST_F(IntakeTest, ClearWhileStoppedKeepsReceptionStopped) {
    send("a");
    toggleStop(true);
    intake.clear();
    send("b");
    EXPECT_EQ(view.text.bytes(), "");
    toggleStop(false);
    send("c");
    EXPECT_EQ(view.text.bytes(), "1. PID: 812 c\r\n");
}

TEST_F(IntakeTest, TextWithCrLfIsOneHeldEntryButSeveralViewLines) {
    togglePause(true);
    send("first\r\nsecond");
    options.set(Option::ToCaption, true);
    send("third");
    EXPECT_EQ(intake.HeldLines(), (Lines{"1. PID: 812 first\r\nsecond", "\r\n2. PID: 812 \r\nthird"}));
    togglePause(false);
    // The break that begins the header layout shows as the empty line between `second` and the
    // second head.
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 first", "second", "", "2. PID: 812 ", "third"}));
}

TEST_F(IntakeTest, UserEditsStayAndNewEntriesFollowTheLastLine) {
    send("a");
    view.text.replace(0, 5, "DEBUG");              // edits the initial line
    view.text.insert(view.text.size(), "my note"); // types on the empty last line, no line break
    // The log must first end the user's line and only then add its own, or the note and message 2
    // would share a line.
    send("b");
    EXPECT_EQ(view.text.bytes(),
              "DEBUG  message information:\r\n1. PID: 812 a\r\nmy note\r\n2. PID: 812 b\r\n");
}

TEST_F(IntakeTest, EveryNonZeroByteArrivesUnchanged) {
    std::string all;
    for (int b = 0x01; b <= 0xFF; ++b)
        all += static_cast<char>(b);
    send(all);
    togglePause(true);
    send(all);
    togglePause(false);
    EXPECT_EQ(view.text.bytes(),
              std::string(kInitialText) + "1. PID: 812 " + all + "\r\n" + "2. PID: 812 " + all + "\r\n");
}

TEST_F(IntakeTest, NumberingOffThenOnSkipsTheUnnumberedMessages) {
    send("a");
    options.set(Option::Numbers, false);
    send("b");
    options.set(Option::Numbers, true);
    send("c");
    // The count goes on while numbers are hidden, so `c` is 3.
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 a", "PID: 812 b", "3. PID: 812 c"}));
}

TEST_F(IntakeTest, TimeIsReadWhenTheMessageIsHandledInTheCurrentFormat) {
    options.set(Option::InsrtTime, true);
    send("a");
    now = {23, 0, 1};
    // The new format applies from the next message on: 23:00:01 is written as 11:00:01 PM, and the
    // line already in the log stays in the old form.
    intake.setTimeFormat(TimeFormat(LocaleTimeInfo::fromPattern("h:mm:ss AP", "AM", "PM")));
    send("b");
    EXPECT_EQ(newLines(), (Lines{"1. 14:05:09 PID: 812 a", "2. 11:00:01 PM PID: 812 b"}));
    EXPECT_EQ(clockReads, 2);
}

TEST_F(IntakeTest, HeldLinesKeepTheOptionsOfTheirArrival) {
    togglePause(true);
    send("a");
    // The line was composed when it arrived; release moves finished text, so the changed options
    // leave it alone.
    options.set(Option::Numbers, false);
    options.set(Option::ProcId, false);
    togglePause(false);
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 a"}));
}

TEST_F(IntakeTest, EmptyTextShowsThePrefixesAlone) {
    // A null pointer with length 0 is an empty message: it is still numbered and keeps the space
    // after the process id.
    intake.accept(decodeLogMessage(812, nullptr, 0));
    EXPECT_EQ(newLines(), (Lines{"1. PID: 812 "}));
}

TEST_F(IntakeTest, LargeProcessIdShowsUnsigned) {
    send("x", 4294967295u);
    EXPECT_EQ(newLines(), (Lines{"1. PID: 4294967295 x"}));
}

// Whole frames that came in one read reach the intake as a run, composed together and put into the log
// in one append, those with fields among those without. Under every option and state, the run must leave
// exactly what the same messages leave one at a time: the bytes, the entries with their senders, levels
// and details, the count, the time read for each message, what a pause holds and what a filter shows.
struct RunCase {
    const char *name;
    std::function<void(Options&)> options;
    enum class Before { Nothing, TypedLine, MessageInProgress, Paused, Filtered } before = Before::Nothing;
    bool composed = true; // the run goes in as one append
};

void PrintTo(const RunCase& runCase, std::ostream *out) {
    *out << runCase.name;
}

// A log as the window has it: an entry log over a display, and an intake whose clock moves on with each
// reading, so that a time read once for a whole run would show.
struct RunLog {
    // The message in progress: its first third is in when the run comes.
    static constexpr std::size_t kLongTextBytes = 3 * 256 * 1024;

    // What was going on when the messages came.
    void prepare(const RunCase& runCase) {
        runCase.options(options);
        switch (runCase.before) {
        case RunCase::Before::Nothing:
            break;
        case RunCase::Before::TypedLine:
            // Without a line end here, the run's first line needs a break put before it, which the
            // lines after it do not.
            display.text.insert(display.text.size(), "typed without a line end");
            break;
        case RunCase::Before::MessageInProgress:
            ASSERT_TRUE(intake.openMessage(LogView::EntryOrigin(5), kLongTextBytes));
            // One third is 262144 bytes; finish() brings the other 524288, after the run has had
            // to wait.
            intake.extendMessage(std::string(kLongTextBytes / 3, 'L'));
            break;
        case RunCase::Before::Paused:
            options.set(Option::Suspend, true);
            intake.pauseChanged();
            break;
        case RunCase::Before::Filtered:
            // The pattern splits the run between shown and hidden entries: `lone CR` contains an
            // e, `last` does not.
            ASSERT_TRUE(test::filterByPattern(log, EntryFilter::Pattern::OnlyMatching, "e"));
            break;
        }
    }
    // Ends what was going on when the messages came.
    void finish() {
        if (intake.isMidMessage()) {
            intake.extendMessage(std::string(kLongTextBytes - kLongTextBytes / 3, 'L'));
            intake.closeMessage();
        }
        options.set(Option::Suspend, false);
        intake.pauseChanged();
    }

    test::TextDisplay display;
    EntryLog log{display, test::unknownProcesses()};
    Options options;
    int clockReads = 0;
    Intake intake{options, log, [this] {
                      ++clockReads;
                      // Ten messages that each read the clock show 14:05:01 to 14:05:10. The
                      // remainder keeps the seconds in range however many reads there are.
                      return TimeOfDay{14, 5, clockReads % 60};
                  }};
};

class IntakeRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(IntakeRunTest, ARunLeavesWhatItsMessagesLeaveOneAtATime) {
    // Texts that could upset composing in one go: an empty one, breaks inside or at the end, a
    // byte that is not UTF-8. The message sent before them is number 1, so these are 2 to 11 and
    // the step from 9 to 10 falls inside the run; a message in progress shifts them by one.
    const std::vector<std::string_view> texts = {"first",
                                                 "",
                                                 "two\r\nlines",
                                                 "tab\there",
                                                 "ends with LF\n",
                                                 "lone CR\r",
                                                 "\xD0\xBF\xE2\x9C\x93 \xFF",
                                                 "numbered 9",
                                                 "numbered 10: one digit more",
                                                 "last"};
    // Fields on some of the messages, not on others: two places, two threads, every level, and a time.
    const auto fieldsOf = [](std::uint8_t level, const char *file, std::uint32_t line, const char *thread) {
        MessageFields fields;
        fields.level = level;
        fields.file = file;
        fields.line = line;
        fields.function = "tick";
        fields.time = 1'700'000'000'123'456'789ull + line;
        fields.threadId = 40 + line % 2;
        fields.threadName = thread;
        return fields;
    };
    // Matched to the texts by index. `std::nullopt` is a message without fields, while
    // `MessageFields{}` has them with nothing filled in, and the two must stay distinct.
    const std::vector<std::optional<MessageFields>> withFields = {
        fieldsOf(0, "src/a.cpp", 10, "main"),
        std::nullopt,
        fieldsOf(2, "src/a.cpp", 10, "main"),
        fieldsOf(3, "src/a.cpp", 11, "worker"),
        std::nullopt,
        fieldsOf(4, "/long/path/to/some/source/file/b.cpp", 12, "main"),
        MessageFields{},
        fieldsOf(1, "/long/path/to/some/source/file/b.cpp", 12, "worker"),
        std::nullopt,
        fieldsOf(2, "src/a.cpp", 10, "main")};
    ASSERT_EQ(withFields.size(), texts.size());
    std::vector<const MessageFields *> fields;
    // The run takes pointers, null where there are no fields. They point into `withFields`, which
    // therefore has to outlive the call and keep its size.
    for (const std::optional<MessageFields>& f : withFields)
        fields.push_back(f ? &*f : nullptr);
    const LogView::EntryOrigin sender(4711);
    RunLog single;
    RunLog run;
    for (RunLog *log : {&single, &run}) {
        log->intake.accept(LogView::EntryOrigin(9), "before, from another sender");
        // A failed assertion in prepare() returns from prepare() alone; the macro makes the test
        // stop too.
        ASSERT_NO_FATAL_FAILURE(log->prepare(GetParam()));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        LogView::EntryOrigin origin = sender;
        origin.fields = withFields[i];
        single.intake.accept(origin, texts[i]);
    }
    const int notifiedBefore = run.display.appended;
    run.intake.acceptRun(sender, {.texts = texts, .fields = fields});
    // Compared before finish(), because ending the pause empties the held lines.
    EXPECT_EQ(run.intake.HeldLines(), single.intake.HeldLines());
    EXPECT_EQ(run.display.text.bytes(), single.display.text.bytes());
    // One notification for ten messages is what tells a composed run from a loop of single
    // appends; the resulting text would be the same.
    if (GetParam().composed) {
        EXPECT_EQ(run.display.appended, notifiedBefore + 1) << "the run went in one message at a time";
    }
    single.finish();
    run.finish();

    EXPECT_EQ(run.log.wholeText().bytes(), single.log.wholeText().bytes());
    EXPECT_EQ(run.display.text.bytes(), single.display.text.bytes());
    EXPECT_EQ(run.intake.MessageCount(), single.intake.MessageCount());
    EXPECT_EQ(run.clockReads, single.clockReads);
    const EntryIndex& entries = run.log.entries();
    ASSERT_EQ(entries.size(), single.log.entries().size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(entries.start(i), single.log.entries().start(i));
        const std::uint32_t slot = entries.process(i);
        ASSERT_EQ(slot, single.log.entries().process(i));
        // An entry without a process has no place in the process list, so its slot must not be
        // used as an index.
        if (slot != EntryIndex::kNoProcess) {
            EXPECT_EQ(run.log.processes()[slot].pid, single.log.processes()[slot].pid);
        }
        EXPECT_EQ(entries.severity(i), single.log.entries().severity(i));
        EXPECT_EQ(entries.level(i), single.log.entries().level(i));
        const std::optional<EntryIndex::Details> details = entries.details(i);
        const std::optional<EntryIndex::Details> expected = single.log.entries().details(i);
        ASSERT_EQ(details.has_value(), expected.has_value());
        if (details) {
            EXPECT_EQ(details->time, expected->time);
            EXPECT_EQ(details->file, expected->file);
            EXPECT_EQ(details->line, expected->line);
            EXPECT_EQ(details->function, expected->function);
            EXPECT_EQ(details->category, expected->category);
            EXPECT_EQ(details->threadId, expected->threadId);
            EXPECT_EQ(details->threadName, expected->threadName);
        }
    }
    // Not alike for want of fields: each message that carried them has its entry's details.
    if (GetParam().composed) {
        std::size_t carried = 0;
        for (std::size_t i = 0; i < entries.size(); ++i)
            carried += entries.details(i).has_value() ? 1 : 0;
        // Ten texts less the three with `std::nullopt`; the one with an empty `MessageFields{}`
        // counts too.
        EXPECT_EQ(carried, 7u);
    }
    EXPECT_EQ(run.log.shownMessageCount(), single.log.shownMessageCount());
}

const auto set = [](std::initializer_list<std::pair<Option, bool>> list) {
    // The list is copied into a vector because the array behind an initializer list is gone by the
    // time the returned function is called.
    return [states = std::vector<std::pair<Option, bool>>(list)](Options& options) {
        for (const auto& [option, checked] : states)
            options.set(option, checked);
    };
};

INSTANTIATE_TEST_SUITE_P(
    Table, IntakeRunTest,
    testing::Values(
        RunCase{"defaults", set({})},
        RunCase{"no number, no pid", set({{Option::Numbers, false}, {Option::ProcId, false}})},
        RunCase{"time", set({{Option::InsrtTime, true}})},
        RunCase{"header layout", set({{Option::ToCaption, true}})},
        RunCase{"separators", set({{Option::Splitter, true}})},
        RunCase{"everything",
                set({{Option::InsrtTime, true}, {Option::ToCaption, true}, {Option::Splitter, true}})},
        RunCase{"level, thread and the sender's time in the head",
                set({{Option::InsrtLevel, true},
                     {Option::InsrtThread, true},
                     {Option::SenderTime, true},
                     {Option::TimeMicroseconds, true}}),
                RunCase::Before::Nothing, false},
        RunCase{"after a line the user typed", set({}), RunCase::Before::TypedLine},
        RunCase{"stopped", set({{Option::Stop, true}}), RunCase::Before::Nothing, false},
        RunCase{"paused", set({{Option::Splitter, true}}), RunCase::Before::Paused, false},
        RunCase{"behind a message in progress", set({}), RunCase::Before::MessageInProgress, false},
        RunCase{"filtered", set({{Option::Splitter, true}}), RunCase::Before::Filtered, false}),
    [](const testing::TestParamInfo<RunCase>& param) {
        // Characters that do not belong in a test name are replaced, so `no number, no pid`
        // becomes `no_number__no_pid`. The cast matters because std::isalnum is undefined for
        // negative values other than EOF.
        std::string name;
        for (const char c : std::string_view(param.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

} // namespace
