#include "engine/search/TextSearch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vextrel;

namespace {

using Match = TextSearch::Match;

std::vector<Match> allMatches(const TextSearch& search, const LogText& text) {
    std::vector<Match> result;
    search.forEach(text, 0, text.size(), [&result](const Match& match) {
        result.push_back(match);
        return match.end;
    });
    return result;
}

std::vector<std::string> matchedBytes(const TextSearch& search, const LogText& text) {
    std::vector<std::string> result;
    for (const Match& match : allMatches(search, text))
        result.push_back(text.copy(match.start, match.end - match.start));
    return result;
}

struct CountCase {
    const char *name;
    std::string text;
    std::string pattern;
    TextSearch::Options options;
    std::vector<std::string> expected;
};

class TextSearchCount : public testing::TestWithParam<CountCase> {};

TEST_P(TextSearchCount, FindsEveryMatchWithinLines) {
    const CountCase& c = GetParam();
    TextSearch search;
    ASSERT_TRUE(search.setPattern(c.pattern, c.options)) << search.error();
    const LogText text(c.text);
    EXPECT_EQ(matchedBytes(search, text), c.expected);
    EXPECT_EQ(search.count(text), c.expected.size());
}

const TextSearch::Options kIgnoreCase{false, false};
const TextSearch::Options kMatchCase{true, false};
const TextSearch::Options kRegex{false, true};
const TextSearch::Options kRegexCase{true, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, TextSearchCount,
    testing::Values(
        CountCase{"LiteralMatchCase", "Init done\r\ninit again\r\n", "Init", kMatchCase, {"Init"}},
        CountCase{"LiteralIgnoresLatinCase",
                  "Init done\r\ninit again\r\nINIT\r\n",
                  "init",
                  kIgnoreCase,
                  {"Init", "init", "INIT"}},
        CountCase{"LiteralIgnoresCyrillicCase",
                  "Ошибка\r\nОШИБКА чтения\r\nошибка\r\n",
                  "ошибка",
                  kIgnoreCase,
                  {"Ошибка", "ОШИБКА", "ошибка"}},
        CountCase{"CyrillicMatchCase", "Ошибка\r\nОШИБКА\r\n", "ОШИБКА", kMatchCase, {"ОШИБКА"}},
        CountCase{"RegexMetaIsLiteralWithoutRegex", "a.c abc\r\n", "a.c", kMatchCase, {"a.c"}},
        CountCase{"RegexClassAndRepeat",
                  "PID: 812 x\r\nPID: 9 y\r\nno pid\r\n",
                  "PID: \\d+",
                  kRegex,
                  {"PID: 812", "PID: 9"}},
        CountCase{"RegexIgnoresCaseUnicode", "ЖУК жук Жук\r\n", "жук", kRegex, {"ЖУК", "жук", "Жук"}},
        CountCase{"RegexWordClassIsUnicode", "слово word\r\n", "\\w+", kRegexCase, {"слово", "word"}},
        CountCase{"AnchorsAreLineAnchors", "ab\r\nab ab\r\nxab\r\n", "^ab", kRegex, {"ab", "ab"}},
        CountCase{"DollarBeforeCrLf", "ab\r\nab x\r\nab\r\n", "ab$", kRegex, {"ab", "ab"}},
        CountCase{"SpaceClassDoesNotCrossLines", "a\r\nb a b\r\n", "a\\s+b", kRegex, {"a b"}},
        CountCase{"NegatedClassDoesNotCrossLines", "xa\r\nbx\r\n", "a[^x]*b", kRegex, {}},
        CountCase{"NonOverlapping", "aaaa\r\n", "aa", kMatchCase, {"aa", "aa"}},
        CountCase{"EmptyMatchesAreSkipped", "abc\r\n", "x*", kRegex, {}},
        CountCase{"LastLineWithoutBreak", "one\r\ntwo", "two", kMatchCase, {"two"}},
        CountCase{"LoneLfLines", "a\nb\na\n", "a", kMatchCase, {"a", "a"}},
        CountCase{"InvalidBytesNeverMatchADot", "\xff\xfe\r\nok\r\n", "^.+$", kRegex, {"ok"}},
        CountCase{"MatchAroundInvalidBytes", "x\xffпривет\xc3\r\n", "привет", kIgnoreCase, {"привет"}},
        CountCase{"InvalidBytesMatchNoPrintable", "\xd0\xff\r\n", "\\p{L}", kRegex, {}}),
    [](const testing::TestParamInfo<CountCase>& param) { return std::string(param.param.name); });

TEST(TextSearch, InvalidPatternSaysWhyAndMatchesNothing) {
    TextSearch search;
    EXPECT_FALSE(search.setPattern("a(b", {false, true}));
    EXPECT_FALSE(search.isValid());
    EXPECT_FALSE(search.error().empty());
    EXPECT_EQ(search.errorOffset(), 3u);
    EXPECT_EQ(search.count(LogText("a(b\r\n")), 0u);
    // The same text as a literal is fine.
    EXPECT_TRUE(search.setPattern("a(b", {false, false}));
    EXPECT_EQ(search.count(LogText("a(b\r\n")), 1u);
}

TEST(TextSearch, EmptyPatternMatchesNothing) {
    TextSearch search;
    EXPECT_TRUE(search.setPattern("", {}));
    EXPECT_EQ(search.count(LogText("abc\r\n")), 0u);
    EXPECT_FALSE(search.findNext(LogText("abc"), 0));
}

// Lines cut by the text's chunk boundaries are searched whole, and matches come in order.
TEST(TextSearch, FindsMatchesAcrossChunkBoundariesInOrder) {
    LogText text;
    std::string line = "entry ";
    std::vector<std::size_t> starts;
    for (int i = 0; i < 20000; ++i) {
        const std::string entry =
            "line " + std::to_string(i) + (i % 7 == 0 ? " needle tail" : " filler text");
        starts.push_back(text.size() + 5 + std::to_string(i).size() + 1);
        text.append(entry);
    }
    ASSERT_GT(text.chunkCount(), 3u);
    for (const TextSearch::Options options : {kMatchCase, kIgnoreCase, kRegex}) {
        TextSearch search;
        ASSERT_TRUE(search.setPattern(options.regex ? "need[l]e" : "needle", options));
        const std::vector<Match> matches = allMatches(search, text);
        ASSERT_EQ(matches.size(), (20000u + 6) / 7);
        for (std::size_t k = 0; k < matches.size(); ++k) {
            EXPECT_EQ(matches[k].start, starts[k * 7]);
            EXPECT_EQ(text.copy(matches[k].start, 6), "needle");
        }
    }
}

TEST(TextSearch, NextAndPreviousFromAPosition) {
    const LogText text("x needle\r\nnothing\r\nneedle needle\r\n");
    TextSearch search;
    ASSERT_TRUE(search.setPattern("needle", kMatchCase));
    const std::size_t first = 2;
    const std::size_t second = text.lineStart(2);
    const std::size_t third = second + 7;
    EXPECT_EQ(search.findNext(text, 0), (Match{first, first + 6}));
    EXPECT_EQ(search.findNext(text, first + 1), (Match{second, second + 6}));
    EXPECT_EQ(search.findNext(text, second + 1), (Match{third, third + 6}));
    EXPECT_FALSE(search.findNext(text, third + 1));
    EXPECT_EQ(search.findPrevious(text, text.size()), (Match{third, third + 6}));
    EXPECT_EQ(search.findPrevious(text, third), (Match{second, second + 6}));
    EXPECT_EQ(search.findPrevious(text, second), (Match{first, first + 6}));
    EXPECT_FALSE(search.findPrevious(text, first));
}

TEST(TextSearch, PreviousReachesFarBackThroughGrowingWindows) {
    LogText text("needle at the start\r\n");
    for (int i = 0; i < 100000; ++i)
        text.append("filler line without it");
    TextSearch search;
    ASSERT_TRUE(search.setPattern("NEEDLE", kIgnoreCase));
    EXPECT_EQ(search.findPrevious(text, text.size()), (Match{0, 6}));
    EXPECT_EQ(search.findNext(text, 1), std::nullopt);
}

TEST(TextSearch, CountOfARangeCountsMatchesStartingInIt) {
    const LogText text("ab ab\r\nab\r\n");
    TextSearch search;
    ASSERT_TRUE(search.setPattern("ab", kMatchCase));
    EXPECT_EQ(search.count(text, 0, 3), 1u);
    EXPECT_EQ(search.count(text, 3, text.size()), 2u);
    EXPECT_EQ(search.count(text, text.lineStart(1), text.size()), 1u);
}

} // namespace
