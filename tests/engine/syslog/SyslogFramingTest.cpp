/*
 * Drives TcpFramer with byte streams and checks the messages it cuts out of them, whether they are
 * length-prefixed or ended by a line feed. The helper feeds a stream in pieces and drains the
 * framer after each one, so the same input can be replayed with different read boundaries. Further
 * tests cover frames over the size limit, the end of a connection and the amount of data kept in
 * the buffer.
 */
#include "engine/syslog/SyslogFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vextrel::syslog::TcpFramer;

namespace {

struct Taken {
    std::vector<std::string> frames;
    std::vector<std::size_t> cutFullSizes; // fullSize of each cut frame; 0 = unknown
    // Once set, feeding stops; frames taken before the bad bytes are kept.
    bool garbage = false;
};

// Feeds the stream in pieces of `step` bytes and takes every frame as soon as it is complete.
Taken frameInPieces(const std::string& stream, std::size_t step, std::size_t max = 64 * 1024) {
    TcpFramer framer(max);
    Taken taken;
    for (std::size_t at = 0; at < stream.size() && !taken.garbage; at += step) {
        framer.feed(std::string_view(stream).substr(at, step));
        // One piece may complete several frames, so next() is called until it asks for more data
        // or reports garbage.
        for (;;) {
            TcpFramer::Frame frame;
            const TcpFramer::Status status = framer.next(frame);
            if (status == TcpFramer::Status::Garbage) {
                taken.garbage = true;
                break;
            }
            if (status == TcpFramer::Status::NeedMore)
                break;
            // Copies the bytes into a string of its own, since the result outlives the local
            // framer.
            taken.frames.emplace_back(frame.bytes);
            if (frame.cut)
                taken.cutFullSizes.push_back(frame.fullSize);
        }
    }
    return taken;
}

struct FramingCase {
    const char *name;
    std::string stream;
    std::vector<std::string> frames;
    bool garbage;
};

// In the first case "11 " announces the 11 bytes of "<13>1 - a b", and the next length, 9, follows
// with no separator. The line break case passes its size, 14, because the stream holds a NUL byte
// that would otherwise end the string early.
const FramingCase kCases[] = {
    {"OctetCounted", "11 <13>1 - a b9 <14>hello", {"<13>1 - a b", "<14>hello"}, false},
    {"LfTerminated", "<13>one\n<14>two\r\n", {"<13>one", "<14>two"}, false},
    {"MixedPerFrame", "5 <1>ab<2>lf\n6 <3>abc", {"<1>ab", "<2>lf", "<3>abc"}, false},
    {"OctetCountedMessageMayHoldLineFeeds", "8 <1>a\nb\nc", {"<1>a\nb\nc"}, false},
    {"LineBreaksBetweenFramesIgnored", std::string("3 <1>\n\r\n\0003 <2>", 14), {"<1>", "<2>"}, false},
    {"IncompleteFrameWaits", "20 <13>short", {}, false},
    {"GarbageAtFrameStart", "<1>ok\nhello\n", {"<1>ok"}, true},
    {"LeadingZeroLengthIsGarbage", "05 <1>ab", {}, true},
    {"LengthWithoutSpaceIsGarbage", "12x<1>", {}, true},
    {"AbsurdLengthIsGarbage", "1234567890 <1>", {}, true},
};

class Framing : public testing::TestWithParam<FramingCase> {};

} // namespace

TEST_P(Framing, SameFramesWhateverTheReadBoundaries) {
    const FramingCase& c = GetParam();
    // Runs from one byte at a time up to the whole stream in one piece, so a split falls inside
    // length prefixes, between CR and LF and within messages.
    for (std::size_t step = 1; step <= c.stream.size(); ++step) {
        const Taken taken = frameInPieces(c.stream, step);
        EXPECT_EQ(taken.frames, c.frames) << "step " << step;
        EXPECT_EQ(taken.garbage, c.garbage) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Framing, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FramingCase>& param) { return param.param.name; });

TEST(FramingOversize, OctetCountedFrameIsCutAndTheRestSkipped) {
    // The body is 33 bytes against a limit of 10: the first 10 are delivered, and the other 23
    // must be skipped exactly for "6 <2>end" to be read as a new frame.
    const std::string body = "<1>" + std::string(30, 'x');
    const std::string stream = std::to_string(body.size()) + " " + body + "6 <2>end";
    for (std::size_t step : {1u, 3u, 7u, 100u}) {
        const Taken taken = frameInPieces(stream, step, 10);
        ASSERT_EQ(taken.frames.size(), 2u) << step;
        EXPECT_EQ(taken.frames[0], body.substr(0, 10));
        EXPECT_EQ(taken.cutFullSizes, std::vector<std::size_t>{body.size()});
        EXPECT_EQ(taken.frames[1], "<2>end");
        EXPECT_FALSE(taken.garbage);
    }
}

TEST(FramingOversize, LineOverTheLimitIsCutAndSkippedToItsEnd) {
    const std::string stream = "<1>" + std::string(30, 'y') + "\n<2>next\n";
    for (std::size_t step : {1u, 4u, 9u, 100u}) {
        const Taken taken = frameInPieces(stream, step, 10);
        ASSERT_EQ(taken.frames.size(), 2u) << step;
        EXPECT_EQ(taken.frames[0], "<1>yyyyyyy");
        // A line's length is not announced, so its full size is reported as 0, whereas a counted
        // frame reports the size from its prefix.
        EXPECT_EQ(taken.cutFullSizes, std::vector<std::size_t>{0});
        EXPECT_EQ(taken.frames[1], "<2>next");
    }
}

// Both messages are exactly 10 bytes long. Neither the "10 " prefix nor the closing line feed
// counts towards the limit.
TEST(FramingOversize, AFrameOfExactlyTheLimitIsWhole) {
    const Taken counted = frameInPieces("10 <1>4567890", 1, 10);
    EXPECT_EQ(counted.frames, std::vector<std::string>{"<1>4567890"});
    EXPECT_TRUE(counted.cutFullSizes.empty());
    const Taken line = frameInPieces("<1>4567890\n", 1, 10);
    EXPECT_EQ(line.frames, std::vector<std::string>{"<1>4567890"});
    EXPECT_TRUE(line.cutFullSizes.empty());
}

TEST(FramingEnd, AnUnterminatedLastLineIsAMessageAHalfCountedFrameIsNot) {
    TcpFramer framer;
    TcpFramer::Frame frame;
    framer.feed("<1>one\n<2>last without LF");
    ASSERT_EQ(framer.next(frame), TcpFramer::Status::Frame);
    ASSERT_EQ(framer.next(frame), TcpFramer::Status::NeedMore);
    // Called after next() has run dry, it hands out the remaining line once; the second call finds
    // nothing left.
    ASSERT_TRUE(framer.takeUnterminated(frame));
    EXPECT_EQ(frame.bytes, "<2>last without LF");
    EXPECT_FALSE(framer.takeUnterminated(frame));

    TcpFramer counted;
    // Only 12 of the 30 announced bytes arrived, so the remainder is known to be incomplete and is
    // not offered as a message.
    counted.feed("30 <1>only part");
    ASSERT_EQ(counted.next(frame), TcpFramer::Status::NeedMore);
    EXPECT_FALSE(counted.takeUnterminated(frame));
}

TEST(FramingBuffer, HoldsAtMostOneFrameBeyondWhatWasFed) {
    // A peer streaming an endless line: the framer keeps no more than the limit.
    TcpFramer framer(1000);
    framer.feed("<1>");
    std::size_t cuts = 0;
    for (int i = 0; i < 200; ++i) {
        framer.feed(std::string(100, 'z'));
        TcpFramer::Frame frame;
        while (framer.next(frame) == TcpFramer::Status::Frame)
            cuts += frame.cut ? 1 : 0;
        // After the tenth piece 1003 bytes have been fed, so the line must have been cut by then
        // for this bound to hold. Later pieces belong to the same unfinished line and are dropped
        // without producing another frame, which is why the count ends at one.
        EXPECT_LE(framer.buffered(), 1000u);
    }
    EXPECT_EQ(cuts, 1u);
}
