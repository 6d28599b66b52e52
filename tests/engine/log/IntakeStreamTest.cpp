// A long message put in over several steps: the log's bytes are those of the one-shot path, whatever
// the slices, options and view, and the commands given meanwhile keep their meaning.

#include "engine/log/EntryLog.h"
#include "engine/log/Intake.h"
#include "engine/log/LineComposer.h"
#include "engine/transport/Receiver.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

// The intake's clock returns this time and the expected line is composed from it, so both sides
// show 14:05:09 however long a case takes.
const TimeOfDay kNow{14, 5, 9};

// Letters with CR LF line breaks now and then, and a 3-byte UTF-8 character whose second byte is at each
// of `splitAt`.
std::string makeText(std::size_t length, std::vector<std::size_t> splitAt) {
    std::string text(length, 'x');
    // The first CR is at offset 95 with its LF at 96, the next at 192 and 193, so breaks fall at
    // changing distances from the slice ends.
    for (std::size_t i = 0; i < length; ++i)
        text[i] = i % 97 == 95 ? '\r' : i % 97 == 96 ? '\n' : static_cast<char>('a' + i % 26);
    // Three bytes replace three, so the length stays as asked. With `at` 4096 the character takes
    // bytes 4095 to 4097, and a slice that ends at 4096 cuts it after its first byte. The guard
    // skips an offset where the character would not fit.
    for (const std::size_t at : splitAt)
        if (at >= 1 && at + 1 < length)
            text.replace(at - 1, 3, "\xE2\x82\xAC");
    return text;
}

// What the one-shot path makes of the message: the line composed whole and appended.
std::string oneShot(std::string_view initial, const Options& options, const std::string& text) {
    LogText log{initial};
    // Number 1 and process 812 have to match what stream() gives a fresh intake. The time text is
    // handed over in each case; composeLine() leaves it out when the option is off.
    log.append(composeLine(options, 1, 812, text, TimeFormat().format(kNow)));
    if (options[Option::Splitter])
        log.append(SeparatorLine);
    return log.bytes();
}

struct StreamCase {
    const char *name;
    std::size_t length;
    std::size_t slice;
    std::vector<std::size_t> splitAt;
    bool allOptions; // header layout, time and separator on; otherwise numbers and pid off
};

// Lengths lie one byte under, at and one byte over the chunk size, where an error of one at a
// chunk's end would show. `Empty` goes from opening straight to closing, with no slice between.
const std::vector<StreamCase> kStreamCases = {
    {"OneByteUnderAChunk", LogText::kChunkBytes - 1, 65536, {}, false},
    {"AChunkInSmallSlices", LogText::kChunkBytes, 4096, {}, true},
    {"OneByteOverAChunkInTinySlices", LogText::kChunkBytes + 1, 1000, {65536}, true},
    {"CharactersSplitAtSlices", 10000, 4096, {3000, 4096, 8192}, false},
    {"ManyChunksInTheReceiversSlices", 3 * Receiver::kSliceBytes + 5, Receiver::kSliceBytes, {65536}, true},
    {"Empty", 0, 4096, {}, true},
};

Options optionsFor(const StreamCase& c) {
    Options options;
    // Numbers and process id are on by default, so this branch shows them along with the time. The
    // other branch leaves the text with no head at all.
    if (c.allOptions) {
        options.set(Option::ToCaption, true);
        options.set(Option::InsrtTime, true);
        options.set(Option::Splitter, true);
    } else {
        options.set(Option::Numbers, false);
        options.set(Option::ProcId, false);
    }
    return options;
}

// Streams the case into `view` in slices, as the receiving end hands a long text on; each step adds at
// most one slice of text to `grows` (the text that view shows), beside the head, the line break and the
// separator.
void stream(const StreamCase& c, const Options& options, LogView& view, const LogText *grows) {
    Intake intake{options, view, [] { return kNow; }};
    const std::string text = makeText(c.length, c.splitAt);
    // That is 144 bytes with the 80 hyphens. The head in header layout with number, time and
    // process id takes 25 bytes at opening, and closing adds at most 84: a line break, the
    // separator and its line break.
    const std::size_t slack = 64 + SeparatorLine.size();
    std::size_t size = grows ? grows->size() : 0;
    // Checks the growth since the last call and moves the mark on, so each step is measured alone.
    // The difference is unsigned: a text that shrank would wrap to a huge value and fail as well.
    const auto grewBy = [&](std::size_t most) {
        if (grows) {
            EXPECT_LE(grows->size() - size, most);
            size = grows->size();
        }
    };
    ASSERT_TRUE(intake.openMessage({812}, text.size()));
    grewBy(slack);
    for (std::size_t at = 0; at < text.size(); at += c.slice) {
        ASSERT_TRUE(intake.isMidMessage());
        intake.extendMessage(std::string_view(text).substr(at, c.slice));
        // A slice that brought earlier text in again, or text held back and then put in as a lump,
        // would exceed this bound.
        grewBy(c.slice);
    }
    intake.closeMessage();
    grewBy(slack);
    EXPECT_FALSE(intake.isMidMessage());
}

class StreamTableTest : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamTableTest, SlicedEntryIsByteIdenticalToTheOneShotLine) {
    const StreamCase& c = GetParam();
    const Options options = optionsFor(c);
    const std::string expected = oneShot(kInitialText, options, makeText(c.length, c.splitAt));

    {
        SCOPED_TRACE("entry log without a filter: straight into the text");
        TextDisplay display;
        EntryLog log{display, unknownProcesses()};
        stream(c, options, log, &display.text);
        EXPECT_EQ(display.text.bytes(), expected);
        EXPECT_EQ(log.messageCount(), 1u);
    }
    {
        SCOPED_TRACE("entry log with a filter that shows it: gathered, then filtered whole");
        TextDisplay display;
        EntryLog log{display, unknownProcesses()};
        EntryFilter filter;
        filter.onlyProcess = 812;
        log.setFilter(filter);
        while (!log.rebuildStep()) {
        }
        stream(c, options, log, nullptr);
        EXPECT_EQ(log.wholeText().bytes(), expected);
        // The initial line belongs to no process, so the filtered text starts with the message.
        EXPECT_EQ(display.text.bytes(), expected.substr(kInitialText.size()));
        EXPECT_EQ(log.shownMessageCount(), 1u);
    }
    {
        SCOPED_TRACE("a view that takes entries only whole");
        LogText view{kInitialText};
        stream(c, options, view, nullptr);
        EXPECT_EQ(view.bytes(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTableTest, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<StreamCase>& param) { return param.param.name; });

// The intake over the entry log, as the window has it, with a long message in progress.
class MidMessageTest : public testing::Test {
protected:
    void SetUp() override {
        // The announced 40000 bytes are four pieces of 10000: one goes in here, the other three in
        // finish().
        ASSERT_TRUE(intake.openMessage({700}, 40000));
        intake.extendMessage(std::string(10000, 'L'));
    }
    void finish() {
        for (int step = 0; step < 3; ++step)
            intake.extendMessage(std::string(10000, 'L'));
        intake.closeMessage();
    }
    void send(std::string_view text, std::uint32_t pid = 812) {
        intake.accept(decodeLogMessage(pid, text.data(), text.size()));
    }
    void togglePause(bool checked) {
        options.set(Option::Suspend, checked);
        intake.pauseChanged();
    }
    std::string shown() const { return display.text.bytes(); }

    const std::string big = "1. PID: 700 " + std::string(40000, 'L') + "\r\n";
    TextDisplay display;
    // Members are built in this order: the log refers to the display, and the intake to the
    // options and the log, so those have to stay above it.
    EntryLog log{display, unknownProcesses()};
    Options options;
    Intake intake{options, log, [] { return kNow; }};
};

TEST_F(MidMessageTest, MessagesThatComeMeanwhileFollowItInOrder) {
    send("a");
    LogMessage fromSyslog{900, "b"};
    // A field beside the text shows that a waiting message keeps its origin, not just its line.
    fromSyslog.severity = 2;
    intake.accept(fromSyslog);
    EXPECT_EQ(log.messageCount(), 1u) << "nothing passes the message in progress";
    finish();
    EXPECT_EQ(shown(), std::string(kInitialText) + big + "2. PID: 812 a\r\n3. PID: 900 b\r\n");
    ASSERT_EQ(log.messageCount(), 3u);
    // Entry 0 is the initial line, so the third message is entry 3.
    EXPECT_EQ(log.entries().severity(3), std::optional<std::uint8_t>(2));
    EXPECT_EQ(intake.MessageCount(), 3);
}

TEST_F(MidMessageTest, ClearDropsItAndWhatWaitsAndNumberingStartsAgain) {
    send("waiting");
    intake.clear();
    EXPECT_FALSE(intake.isMidMessage());
    // What the receiving end still hands on of it.
    intake.extendMessage(std::string(10000, 'L'));
    // Clear ended the message, so these late calls must find nothing to add to; a stray line break
    // would show in the empty text.
    intake.closeMessage();
    EXPECT_EQ(shown(), "");
    EXPECT_EQ(log.messageCount(), 0u);
    send("next");
    EXPECT_EQ(shown(), "1. PID: 812 next\r\n");
}

TEST_F(MidMessageTest, StopFlippedMeanwhileDropsOnlyWhatComesAfter) {
    // Set without stopChanged(): the option itself is looked at when a message arrives, and the
    // message opened earlier goes on.
    options.set(Option::Stop, true);
    send("dropped");
    finish();
    EXPECT_EQ(shown(), std::string(kInitialText) + big);
    EXPECT_EQ(intake.MessageCount(), 1);
}

TEST_F(MidMessageTest, PauseFlippedMeanwhileHoldsOnlyWhatComesAfter) {
    togglePause(true);
    send("held");
    finish();
    EXPECT_EQ(shown(), std::string(kInitialText) + big);
    // The long message took number 1 and went on into the view in spite of the pause.
    EXPECT_EQ(intake.HeldLines(), std::vector<std::string>{"2. PID: 812 held"});
    togglePause(false);
    EXPECT_EQ(shown(), std::string(kInitialText) + big + "2. PID: 812 held\r\n");
}

TEST(StoppedLongMessageTest, StoppedAtItsStartNothingOfItGoesIn) {
    TextDisplay display;
    EntryLog log{display, unknownProcesses()};
    Options options;
    options.set(Option::Stop, true);
    Intake intake{options, log, [] { return kNow; }};
    // The refusal is told by the return value. The text and the close that follow anyway must
    // leave the log and the count untouched.
    EXPECT_FALSE(intake.openMessage({700}, 30000));
    EXPECT_FALSE(intake.isMidMessage());
    intake.extendMessage(std::string(30000, 'S'));
    intake.closeMessage();
    EXPECT_EQ(display.text.bytes(), kInitialText);
    EXPECT_EQ(intake.MessageCount(), 0);
}

TEST(HeldLongMessageTest, PausedAtItsStartItIsHeldAndReleasedOnlyWhenWhole) {
    TextDisplay display;
    EntryLog log{display, unknownProcesses()};
    Options options;
    options.set(Option::Suspend, true);
    options.set(Option::Splitter, true);
    Intake intake{options, log, [] { return kNow; }};
    ASSERT_TRUE(intake.openMessage({700}, 30000));
    intake.extendMessage(std::string(10000, 'H'));
    // The pause ends with 10000 of 30000 bytes in. Release waits for closeMessage(), after which
    // the line and its separator are there together.
    options.set(Option::Suspend, false);
    intake.pauseChanged();
    EXPECT_EQ(display.text.bytes(), kInitialText) << "half a line is never released";
    intake.extendMessage(std::string(20000, 'H'));
    intake.closeMessage();
    EXPECT_TRUE(intake.HeldLines().empty());
    EXPECT_EQ(display.text.bytes(), std::string(kInitialText) + "1. PID: 700 " + std::string(30000, 'H') +
                                        "\r\n" + std::string(SeparatorLine) + "\r\n");
    EXPECT_EQ(log.messageCount(), 1u);
}

// A filter set while an entry goes straight into the text: the whole text stays right, and the shown
// text shows the entry whole or not at all.
TEST(FilterMidMessageTest, FilterSetMeanwhileShowsTheEntryWholeOrNotAtAll) {
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes ? "shown" : "hidden");
        TextDisplay display;
        EntryLog log{display, unknownProcesses()};
        Options options;
        Intake intake{options, log, [] { return kNow; }};
        ASSERT_TRUE(intake.openMessage({700}, 30000));
        EntryFilter filter;
        // No message comes from process 1, so that filter hides the entry.
        filter.onlyProcess = passes ? 700 : 1;
        log.setFilter(filter);
        while (!log.rebuildStep()) {
        }
        // Seven slices of 4096 make 28672 bytes; the eighth brings the remaining 1328.
        for (int slice = 0; slice < 8; ++slice)
            intake.extendMessage(std::string(slice < 7 ? 4096 : 30000 - 7 * 4096, 'F'));
        intake.closeMessage();
        const std::string line = "1. PID: 700 " + std::string(30000, 'F') + "\r\n";
        EXPECT_EQ(log.wholeText().bytes(), std::string(kInitialText) + line);
        EXPECT_EQ(display.text.bytes(), passes ? line : "");
    }
}

} // namespace
