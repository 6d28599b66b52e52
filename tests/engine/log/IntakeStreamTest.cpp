// A long message put in over several steps: the log's bytes are those of the one-shot path, whatever
// the pieces, slices, options and view, and the commands given meanwhile keep their meaning.

#include "engine/log/EntryLog.h"
#include "engine/log/Intake.h"
#include "engine/log/LineComposer.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
const TimeOfDay kNow{14, 5, 9};

// Letters with CR LF line breaks now and then; a 3-byte UTF-8 character whose second byte is at each
// of `splitAt`, and a zero byte at `zeroAt`.
std::string makeText(std::size_t length, std::vector<std::size_t> splitAt, std::size_t zeroAt) {
    std::string text(length, 'x');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = i % 97 == 95 ? '\r' : i % 97 == 96 ? '\n' : static_cast<char>('a' + i % 26);
    for (const std::size_t at : splitAt)
        if (at >= 1 && at + 1 < length)
            text.replace(at - 1, 3, "\xE2\x82\xAC");
    if (zeroAt < length)
        text[zeroAt] = '\0';
    return text;
}

std::vector<std::string> piecesOf(const std::string& text, std::size_t pieceSize) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += pieceSize)
        pieces.push_back(text.substr(at, pieceSize));
    return pieces;
}

// What the one-shot path makes of the message: the line composed whole and appended.
std::string oneShot(std::string_view initial, const Options& options, const std::string& text) {
    LogText log{initial};
    const std::string cut = text.substr(0, std::min(text.size(), text.find('\0')));
    log.append(composeLine(options, 1, 812, cut, TimeFormat().format(kNow)));
    if (options[Option::Splitter])
        log.append(SeparatorLine);
    return log.bytes();
}

struct StreamCase {
    const char *name;
    std::size_t length;
    std::size_t pieceSize;
    std::size_t slice;
    std::vector<std::size_t> splitAt;
    std::size_t zeroAt;
    bool allOptions; // header layout, time and separator on; otherwise numbers and pid off
};

const std::vector<StreamCase> kStreamCases = {
    {"OneByteUnderAChunk", LogText::kChunkBytes - 1, 65536, 65536, {}, kNone, false},
    {"AChunkInSmallSlices", LogText::kChunkBytes, 65536, 4096, {}, kNone, true},
    {"OneByteOverAChunkInSmallPieces", LogText::kChunkBytes + 1, 1000, 65536, {65536}, kNone, true},
    {"CharactersSplitAtSlicesAndPieces", 10000, 3000, 4096, {3000, 4096, 8192}, kNone, false},
    {"ZeroAtASlicesStart", 3 * 4096, 5000, 4096, {}, 4096, true},
    {"ZeroAtASlicesLastByte", 3 * 4096, 5000, 4096, {}, 4095, false},
    {"ZeroFirst", 3 * 4096, 4096, 4096, {}, 0, true},
    {"ZeroInTheLastPiece", 20000, 4096, 7, {}, 19999, false},
    {"ManyChunksInDefaultSlices",
     3 * Intake::kSliceBytes + 5,
     65536,
     Intake::kSliceBytes,
     {65536},
     kNone,
     true},
    {"Empty", 0, 1, 4096, {}, kNone, true},
};

Options optionsFor(const StreamCase& c) {
    Options options;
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

// Streams the case into `view` in slices; each step adds at most one slice of text to `grows` (the
// text that view shows), beside the head, the line break and the separator.
void stream(const StreamCase& c, const Options& options, LogView& view, const LogText *grows) {
    Intake intake{options, view, [] { return kNow; }};
    const std::string text = makeText(c.length, c.splitAt, c.zeroAt);
    bool done = intake.acceptPieces({812}, piecesOf(text, c.pieceSize));
    const std::size_t slack = 64 + SeparatorLine.size();
    std::size_t size = grows ? grows->size() : 0;
    for (std::size_t steps = 0; !done; ++steps) {
        ASSERT_TRUE(intake.isMidMessage());
        ASSERT_LT(steps, c.length + 1) << "never done";
        done = intake.continueMessage(c.slice);
        if (grows) {
            EXPECT_LE(grows->size() - size, c.slice + slack);
            size = grows->size();
        }
    }
    EXPECT_FALSE(intake.isMidMessage());
}

class StreamTableTest : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamTableTest, SlicedEntryIsByteIdenticalToTheOneShotLine) {
    const StreamCase& c = GetParam();
    const Options options = optionsFor(c);
    const std::string expected = oneShot(kInitialText, options, makeText(c.length, c.splitAt, c.zeroAt));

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
        ASSERT_FALSE(intake.acceptPieces({700}, piecesOf(std::string(40000, 'L'), 16384)));
        ASSERT_FALSE(intake.continueMessage(10000));
    }
    void finish() {
        for (int steps = 0; !intake.continueMessage(10000); ++steps)
            ASSERT_LT(steps, 10);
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
    EntryLog log{display, unknownProcesses()};
    Options options;
    Intake intake{options, log, [] { return kNow; }};
};

TEST_F(MidMessageTest, MessagesThatComeMeanwhileFollowItInOrder) {
    send("a");
    LogMessage fromSyslog{900, "b"};
    fromSyslog.severity = 2;
    intake.accept(fromSyslog);
    EXPECT_EQ(log.messageCount(), 1u) << "nothing passes the message in progress";
    finish();
    EXPECT_EQ(shown(), std::string(kInitialText) + big + "2. PID: 812 a\r\n3. PID: 900 b\r\n");
    ASSERT_EQ(log.messageCount(), 3u);
    EXPECT_EQ(log.entries().severity(3), std::optional<std::uint8_t>(2));
    EXPECT_EQ(intake.MessageCount(), 3);
}

TEST_F(MidMessageTest, ClearDropsItAndWhatWaitsAndNumberingStartsAgain) {
    send("waiting");
    intake.clear();
    EXPECT_FALSE(intake.isMidMessage());
    EXPECT_TRUE(intake.continueMessage()) << "the message counts as handled";
    EXPECT_EQ(shown(), "");
    EXPECT_EQ(log.messageCount(), 0u);
    send("next");
    EXPECT_EQ(shown(), "1. PID: 812 next\r\n");
}

TEST_F(MidMessageTest, StopFlippedMeanwhileDropsOnlyWhatComesAfter) {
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
    EXPECT_EQ(intake.HeldLines(), std::vector<std::string>{"2. PID: 812 held"});
    togglePause(false);
    EXPECT_EQ(shown(), std::string(kInitialText) + big + "2. PID: 812 held\r\n");
}

TEST(HeldLongMessageTest, PausedAtItsStartItIsHeldAndReleasedOnlyWhenWhole) {
    TextDisplay display;
    EntryLog log{display, unknownProcesses()};
    Options options;
    options.set(Option::Suspend, true);
    options.set(Option::Splitter, true);
    Intake intake{options, log, [] { return kNow; }};
    ASSERT_FALSE(intake.acceptPieces({700}, piecesOf(std::string(30000, 'H'), 4096)));
    ASSERT_FALSE(intake.continueMessage(10000));
    options.set(Option::Suspend, false);
    intake.pauseChanged();
    EXPECT_EQ(display.text.bytes(), kInitialText) << "half a line is never released";
    while (!intake.continueMessage(10000)) {
    }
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
        ASSERT_FALSE(intake.acceptPieces({700}, piecesOf(std::string(30000, 'F'), 4096)));
        EntryFilter filter;
        filter.onlyProcess = passes ? 700 : 1;
        log.setFilter(filter);
        while (!log.rebuildStep()) {
        }
        while (!intake.continueMessage(4096)) {
        }
        const std::string line = "1. PID: 700 " + std::string(30000, 'F') + "\r\n";
        EXPECT_EQ(log.wholeText().bytes(), std::string(kInitialText) + line);
        EXPECT_EQ(display.text.bytes(), passes ? line : "");
    }
}

} // namespace
