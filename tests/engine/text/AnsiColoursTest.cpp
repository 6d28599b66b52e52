/*
 * Checks how colour sequences in a log line are found and turned into coloured spans. sgrSpans
 * walks a whole line, while sgrLength and hiddenLength measure a single sequence at a given
 * position and give 0 when there is none of their kind. Expected colours mostly come from
 * indexedColour, whose own values are pinned by the last test.
 */
#include "engine/text/AnsiColours.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace vextrel;

namespace {

struct SpanCase {
    const char *name;
    std::string line;
    // Text in the default colour has no span, so a plain line expects an empty list.
    std::vector<std::pair<std::string, std::uint32_t>> spans; // the text of each span and its colour
};

class SgrSpans : public testing::TestWithParam<SpanCase> {};

TEST_P(SgrSpans, ColoursTheTextAfterEachSequence) {
    const SpanCase& c = GetParam();
    std::vector<SgrSpan> spans;
    sgrSpans(c.line, spans);
    std::vector<std::pair<std::string, std::uint32_t>> got;
    // A span is a half-open range of byte offsets into the line; cutting out its text makes a
    // failure readable.
    for (const SgrSpan& span : spans)
        got.emplace_back(c.line.substr(span.first, span.last - span.first), span.rgb);
    EXPECT_EQ(got, c.spans);
}

const std::uint32_t kRed = indexedColour(1);
// The bright colours sit 8 above the named ones. Bold has the same effect, so 1;31 gives colour 9
// and 01;34 gives 12.
const std::uint32_t kBrightRed = indexedColour(9);
const std::uint32_t kBlue = indexedColour(4);

// An extended colour takes its arguments with it: in 48;5;12;31 the 5 and 12 belong to the skipped
// background, and 31 still sets red.
INSTANTIATE_TEST_SUITE_P(
    Table, SgrSpans,
    testing::Values(
        SpanCase{"Plain", "no colour", {}},
        SpanCase{"NamedThenReset", "a\x1b[31mred\x1b[0m plain", {{"red", kRed}}},
        SpanCase{"EmptyResetAndDefault",
                 "\x1b[34mblue\x1b[m plain \x1b[31mred\x1b[39m",
                 {{"blue", kBlue}, {"red", kRed}}},
        SpanCase{"LastsToTheLineEnd", "\x1b[31mred to the end", {{"red to the end", kRed}}},
        SpanCase{"BoldBrightens", "\x1b[1;31mbold\x1b[22mred", {{"bold", kBrightRed}, {"red", kRed}}},
        SpanCase{"Bright", "\x1b[91mbright", {{"bright", kBrightRed}}},
        SpanCase{"Indexed", "\x1b[38;5;196mx", {{"x", indexedColour(196)}}},
        SpanCase{"IndexedGrey", "\x1b[38;5;232mx", {{"x", 0x080808}}},
        SpanCase{"TrueColour", "\x1b[38;2;1;2;3mx\x1b[0m", {{"x", 0x010203}}},
        SpanCase{"ColonForm", "\x1b[38:2:1:2:3mx", {{"x", 0x010203}}},
        SpanCase{"BackgroundSkipped", "\x1b[48;5;12;31mx", {{"x", kRed}}},
        SpanCase{"LsStyle", "\x1b[0m\x1b[01;34mdir\x1b[0m  file", {{"dir", indexedColour(12)}}},
        // Not SGR: a cursor move, a lone ESC, an unfinished sequence stay text, in the colour in force.
        SpanCase{"OtherSequences", "\x1b[31ma\x1b[2Kb\x1b", {{"a\x1b[2Kb\x1b", kRed}}}),
    [](const testing::TestParamInfo<SpanCase>& p) { return std::string(p.param.name); });

// The length counts everything from ESC to the final "m". The last case has kMaxSgrBytes digits
// besides the other bytes, so it is over the limit and gives 0.
TEST(SgrLength, OnlyWholeSgrSequences) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"\x1b[m", 3},   {"\x1b[0m", 4}, {"\x1b[38;5;1m", 9},
        {"\x1b[2K", 0},  {"\x1b[31", 0}, {"\x1b", 0},
        {"x\x1b[0m", 0}, {"\x1b(B", 0},  {"\x1b[" + std::string(kMaxSgrBytes, '1') + "m", 0},
    };
    for (const auto& [bytes, length] : cases)
        EXPECT_EQ(sgrLength(bytes, 0), length) << bytes;
}

// gcc and grep follow each colour change with ESC [ K; an erase that changes what a log shows (of the
// whole line, or to its start) is not hidden.
TEST(HiddenSequenceLength, ColoursAndTheEraseToTheLineEnd) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"\x1b[01;31m", 8}, {"\x1b[m", 3},  {"\x1b[K", 3},   {"\x1b[0K", 4},
        {"\x1b[2K", 0},     {"\x1b[1K", 0}, {"\x1b[00K", 0}, {"\x1b[", 0},
    };
    for (const auto& [bytes, length] : cases)
        EXPECT_EQ(hiddenLength(bytes, 0), length) << bytes;
    // The position may lie inside the text, and one at its very end gives 0.
    EXPECT_EQ(hiddenLength("a\x1b[K", 1), 3u);
    EXPECT_EQ(hiddenLength("\x1b[K", 3), 0u);
}

// From 16 on the cube is 16 + 36r + 6g + b with levels 0 to 5, so 21 is pure blue and 231 white.
// The greys start at 232 with 8 and rise by 10: 255 gives 8 + 23 * 10 = 238, or 0xee.
TEST(IndexedColour, NamedCubeAndGreys) {
    EXPECT_EQ(indexedColour(16), 0x000000u);
    EXPECT_EQ(indexedColour(231), 0xffffffu);
    EXPECT_EQ(indexedColour(21), 0x0000ffu);
    EXPECT_EQ(indexedColour(255), 0xeeeeeeu);
}

} // namespace
