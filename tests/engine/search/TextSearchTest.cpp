#include "engine/search/TextSearch.h"

#include "engine/text/AnsiColours.h"

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vextrel;

namespace vextrel {
// Matches print as their ranges in failure messages.
void PrintTo(const TextSearch::Match& match, std::ostream *out) {
    *out << "[" << match.start << ", " << match.end << ")";
}
} // namespace vextrel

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

// Terminal colour sequences (ESC '[' ... 'm') are hidden in the view, so a search matches the text
// around them as one: a match starts and ends on shown bytes, and takes in the sequences within it.
// Other escape sequences are shown, and matched, as they are.
struct ShownCase {
    const char *name;
    std::string text;
    std::string pattern;
    TextSearch::Options options;
    std::vector<Match> expected;
};

void PrintTo(const ShownCase& c, std::ostream *out) {
    *out << c.name;
}

class TextSearchShown : public testing::TestWithParam<ShownCase> {};

TEST_P(TextSearchShown, MatchesTheTextAsShown) {
    const ShownCase& c = GetParam();
    TextSearch search;
    ASSERT_TRUE(search.setPattern(c.pattern, c.options)) << search.error();
    EXPECT_EQ(allMatches(search, LogText(c.text)), c.expected);
    std::vector<Match> inBytes;
    for (std::optional<Match> match = search.findIn(c.text); match; match = search.findIn(c.text, match->end))
        inBytes.push_back(*match);
    EXPECT_EQ(inBytes, c.expected);
}

const std::string kLongSgr = "\x1b[" + std::string(70, '1') + "m";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextSearchShown,
    testing::Values(
        ShownCase{"SequencesInsideAWord", "\x1b[1;31merr\x1b[0mor\r\n", "error", kMatchCase, {{7, 16}}},
        ShownCase{"AnyCaseInsideAWord", "\x1b[1;31merr\x1b[0mor\r\n", "ERROR", kIgnoreCase, {{7, 16}}},
        ShownCase{"RegexOverASequence", "\x1b[1;31merr\x1b[0mor\r\n", "er+or", kRegexCase, {{7, 16}}},
        ShownCase{"HiddenBytesDoNotMatch", "\x1b[1;31merr\x1b[0mor\r\n", "31m", kIgnoreCase, {}},
        ShownCase{"PatternOverHiddenBytes", "\x1b[1;31merr\x1b[0mor\r\n", "1;31merr", kIgnoreCase, {}},
        ShownCase{
            "DigitsOfSequencesAreHidden", "\x1b[31m42\x1b[0m 7\r\n", "\\d+", kRegexCase, {{5, 7}, {12, 13}}},
        ShownCase{"AtLineStartAndEnd", "\x1b[31merror\x1b[0m\r\n", "error", kMatchCase, {{5, 10}}},
        ShownCase{"SeveralInARow", "a\x1b[1m\x1b[31m\x1b[0mb\r\n", "ab", kMatchCase, {{0, 15}}},
        ShownCase{
            "SequencesAroundAMatchStayOut", "\x1b[32mok\x1b[0m ok\r\n", "ok", kMatchCase, {{5, 7}, {12, 14}}},
        ShownCase{"LastLineWithoutBreak", "plain\r\ndone\x1b[0m", "done", kMatchCase, {{7, 11}}},
        ShownCase{"PlainAndColouredLines",
                  "plain error\r\n\x1b[31merror\x1b[0m\r\nerror\r\n",
                  "error",
                  kMatchCase,
                  {{6, 11}, {18, 23}, {29, 34}}},
        ShownCase{"ColouredLineAfterAPlainMatch",
                  "error\r\nerr\x1b[0mor\r\n",
                  "error",
                  kMatchCase,
                  {{0, 5}, {7, 16}}},
        ShownCase{"TrueColourSequence", "\x1b[38;2;255;0;0mred 255\r\n", "red 255", kMatchCase, {{15, 22}}},
        ShownCase{"CyrillicInColour", "\x1b[31mОшибка\x1b[0m\r\n", "ошибка", kIgnoreCase, {{5, 17}}},
        ShownCase{"UnterminatedSequenceIsShown", "x\x1b[31 y\r\n", "[31 y", kMatchCase, {{2, 7}}},
        ShownCase{"UnterminatedAtTheEnd", "ok\x1b[\r\n", "ok\x1b[", kMatchCase, {{0, 4}}},
        ShownCase{"OtherSequencesAreShown", "\x1b[2Kdone \x1b(Bok\r\n", "[2Kdone", kMatchCase, {{1, 8}}},
        ShownCase{"OtherSequenceBesideAColour", "\x1b[2K\x1b[31mdone\r\n", "[2Kdone", kMatchCase, {{1, 13}}},
        // gcc and grep write an erase to the line's end after each colour; the view hides it too.
        ShownCase{"CompilersEraseAfterAColour",
                  "\x1b[01;31m\x1b[Kerror:\x1b[m\x1b[K x\r\n",
                  "error: x",
                  kMatchCase,
                  {{11, 25}}},
        ShownCase{"OverlongSequenceIsShown", kLongSgr + "x\r\n", "1mx", kMatchCase, {{71, 74}}},
        ShownCase{"CaretAfterALeadingSequence", "\x1b[31merror\x1b[0m\r\n", "^error", kRegexCase, {{5, 10}}},
        ShownCase{
            "DollarBeforeATrailingSequence", "\x1b[31merror\x1b[0m\r\n", "error$", kRegexCase, {{5, 10}}},
        ShownCase{"WholeLineAnchored",
                  "x\r\n\x1b[1m\x1b[31mword\x1b[0m\r\nword\r\n",
                  "^\\w+$",
                  kRegexCase,
                  {{0, 1}, {12, 16}, {22, 26}}},
        ShownCase{"CaretNotAfterShownText", "a\x1b[31merror\r\n", "^error", kRegexCase, {}}),
    [](const testing::TestParamInfo<ShownCase>& param) { return std::string(param.param.name); });

// Coloured lines amid plain ones over many chunks, and lines longer than the search looks ahead for
// sequences: every match is found once, in order, at its place.
TEST(TextSearch, FindsShownMatchesAmidPlainLinesAcrossChunks) {
    LogText text;
    std::vector<Match> expected;
    for (int i = 0; i < 20000; ++i) {
        std::string entry = "line " + std::to_string(i) + " ";
        if (i % 7 == 0) {
            const bool coloured = i % 3 == 0;
            const std::size_t at = text.size() + entry.size() + (coloured ? 5 : 0);
            entry += coloured ? "\x1b[31mnee\x1b[1mdle\x1b[0m" : "needle";
            expected.push_back({at, at + (coloured ? 10 : 6)});
        } else if (i == 5000 || i == 5001) {
            entry += std::string(100'000, 'x');
            const std::size_t at = text.size() + entry.size() + (i == 5000 ? 4 : 0);
            entry += i == 5000 ? "\x1b[1mnee\x1b[0mdle" : "needle";
            expected.push_back({at, at + (i == 5000 ? 10 : 6)});
        } else {
            entry += "filler \x1b(B";
        }
        text.append(entry);
    }
    ASSERT_GT(text.chunkCount(), 3u);
    for (const TextSearch::Options options : {kMatchCase, kIgnoreCase, kRegex}) {
        TextSearch search;
        ASSERT_TRUE(search.setPattern(options.regex ? "need[l]e" : "needle", options));
        EXPECT_EQ(allMatches(search, text), expected);
        EXPECT_EQ(search.findPrevious(text, text.size()), expected.back());
        EXPECT_EQ(search.findPrevious(text, expected[1].start), expected[0]);
        EXPECT_EQ(search.findNext(text, expected[0].start + 1), expected[1]);
        // From within the sequence before a match: the match is the next one.
        EXPECT_EQ(search.findNext(text, expected[0].start - 3), expected[0]);
    }
}

// Random lines of words with colour sequences anywhere in them (in words, in a row, at the ends), other
// escapes, and long plain runs between coloured lines, over many chunks: every search finds what the
// same search finds in each line's shown bytes alone, put back on the line's bytes.
TEST(TextSearch, MatchesInColouredLinesAreThoseOfTheirShownText) {
    const char *const pieces[] = {
        "error",          "er",     "ror",    " ",       " ",      "42", "x", "word", "\x1b[0m", "\x1b[1;31m",
        "\x1b[38;5;208m", "\x1b[m", "\x1b(B", "\x1b[2K", "\x1b[3 "};
    std::mt19937 random(11);
    LogText text;
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; ++i) {
        std::string line;
        const bool coloured = random() % 8 < (i / 1000 % 2 == 0 ? 7u : 1u); // dense and sparse stretches
        for (int k = 2 + static_cast<int>(random() % 12); k > 0; --k) {
            const std::size_t piece = random() % std::size(pieces);
            if (coloured || pieces[piece][0] != '\x1b' || piece >= 12)
                line += pieces[piece];
        }
        lines.push_back(line);
        text.append(line);
    }
    ASSERT_GT(text.chunkCount(), 2u);
    for (const auto& [pattern, options] :
         std::vector<std::pair<std::string, TextSearch::Options>>{{"error", kMatchCase},
                                                                  {"ERROR 42", kIgnoreCase},
                                                                  {"r e", kMatchCase},
                                                                  {"^\\w+", kRegexCase},
                                                                  {"\\d+$", kRegexCase},
                                                                  {"e\\w*r", kRegex},
                                                                  {"[2K", kMatchCase},
                                                                  {"31m", kMatchCase}}) {
        TextSearch search;
        ASSERT_TRUE(search.setPattern(pattern, options)) << pattern;
        std::vector<Match> expected;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The line's shown bytes, and for each the place of its byte in the log.
            std::string shown;
            std::vector<std::size_t> at;
            const std::size_t lineStart = text.lineStart(i);
            for (std::size_t k = 0; k < lines[i].size();) {
                if (const std::size_t length = sgrLength(lines[i], k)) {
                    k += length;
                    continue;
                }
                shown += lines[i][k];
                at.push_back(lineStart + k++);
            }
            for (std::optional<Match> m = search.findIn(shown); m; m = search.findIn(shown, m->end))
                expected.push_back({at[m->start], at[m->end - 1] + 1});
        }
        const std::vector<Match> found = allMatches(search, text);
        EXPECT_EQ(found.size(), expected.size()) << pattern;
        EXPECT_TRUE(found == expected) << pattern;
    }
}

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

// A line on which a pattern needs more than PCRE2 may give it (steps at one start, or the JIT's stack)
// is given up alone: the lines after it in the same block are still searched, and it is counted as
// skipped, never taken for a line without a match.
struct LimitCase {
    const char *name;
    std::string hardLine;
    std::string pattern;
    std::size_t skipped;
};

void PrintTo(const LimitCase& c, std::ostream *out) {
    *out << c.name;
}

class TextSearchLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(TextSearchLimits, OnlyTheLineOverALimitIsGivenUpAndCounted) {
    const LimitCase& c = GetParam();
    LogText text("xyz before\r\n");
    text.append(c.hardLine);
    for (int i = 0; i < 1000; ++i)
        text.append("xyz " + std::to_string(i));
    TextSearch search;
    ASSERT_TRUE(search.setPattern(c.pattern, kRegexCase)) << search.error();
    SearchControl control;
    std::vector<std::size_t> skippedAt;
    control.recordSkippedLines(&skippedAt);
    EXPECT_EQ(search.count(text, 0, text.size(), &control), 1001u);
    EXPECT_EQ(control.skippedLines(), c.skipped);
    EXPECT_FALSE(control.stopped());
    if (c.skipped > 0) {
        EXPECT_EQ(skippedAt, std::vector<std::size_t>{text.lineStart(1)});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextSearchLimits,
    testing::Values(
        // The JIT's default stack ends at about 1,100 repeats of a group; the search's own takes these.
        LimitCase{"LongRepeatWithinTheStack", std::string(1500, 'x'), "(x|y)*z", 0},
        LimitCase{"RepeatOverTheStack", std::string(1'000'000, 'x'), "(x|y)*z", 1},
        // Backtracks 2^30 ways at its first start.
        LimitCase{"BacktrackingWithoutEnd", std::string(30, 'a') + "!", "(a+)+$|xyz", 1},
        // The same in a coloured line: given up at the line's start in the log, not in its shown text.
        LimitCase{"BacktrackingInAColouredLine", "\x1b[1m" + std::string(30, 'a') + "\x1b[0m!", "(a+)+$|xyz",
                  1}),
    [](const testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

// However long a single line takes, the search looks at its control every few thousand steps, and stops
// at the first look after it was cancelled or its time ran out; a control already stopped does nothing.
TEST(TextSearch, StopsWithinALineOnceCancelledOrOutOfTime) {
    std::string hard;
    for (int i = 0; i < 10000; ++i)
        hard += "ab";
    // (a|b)* backtracks over the whole line at every start before it finds no c; the c of the next line
    // keeps PCRE2 from knowing beforehand that the first line has none.
    const LogText text(hard + "\r\nc\r\n");
    TextSearch search;
    ASSERT_TRUE(search.setPattern("(?:a|b)*c", kRegexCase));
    for (const bool byDeadline : {false, true}) {
        std::atomic<bool> cancel{false};
        SearchControl control(&cancel);
        int looks = 0;
        control.setCheckHook([&] {
            if (++looks == 50) {
                if (byDeadline)
                    control.setDeadline(SearchControl::Clock::now());
                else
                    cancel = true;
            }
        });
        EXPECT_EQ(search.count(text, 0, text.size(), &control), 0u);
        EXPECT_TRUE(control.stopped());
        EXPECT_EQ(looks, 50);
    }
    SearchControl late;
    late.setDeadline(SearchControl::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(search.count(LogText("c\r\nc\r\n"), 0, 6, &late), 0u);
    EXPECT_TRUE(late.stopped());
}

// One compiled search shared by threads that search at the same time, as the worker's helpers do.
TEST(TextSearch, ThreadsShareOneCompiledSearch) {
    LogText text;
    for (int i = 0; i < 20000; ++i)
        text.append("line " + std::to_string(i) + (i % 3 ? " слово" : " word 42"));
    for (const TextSearch::Options options : {kIgnoreCase, kRegex}) {
        TextSearch search;
        ASSERT_TRUE(search.setPattern(options.regex ? "\\w+ \\d+" : "WORD", options));
        const std::size_t expected = search.count(text);
        ASSERT_GT(expected, 0u);
        std::vector<std::size_t> counts(4);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < counts.size(); ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 5; ++round)
                    counts[t] += search.count(text);
            });
        for (std::thread& thread : threads)
            thread.join();
        for (const std::size_t n : counts)
            EXPECT_EQ(n, 5 * expected);
    }
}

// Every match of a pattern searched line by line with Unicode's classes, as PCRE2 gives it: what the
// search must find however it goes about it.
std::vector<Match> unicodeMatchesByLine(const std::string& pattern, bool matchCase,
                                        const std::string& bytes) {
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP | PCRE2_MULTILINE;
    if (!matchCase)
        flags |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                     &error, &offset, nullptr);
    EXPECT_NE(code, nullptr) << pattern;
    std::vector<Match> result;
    if (!code)
        return result;
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
    for (std::size_t lineStart = 0; lineStart < bytes.size();) {
        std::size_t end = bytes.find('\n', lineStart);
        const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
        end = end == std::string::npos ? bytes.size() : end;
        if (end > lineStart && bytes[end - 1] == '\r')
            --end;
        const auto *line = reinterpret_cast<PCRE2_SPTR>(bytes.data() + lineStart);
        for (std::size_t from = 0;
             pcre2_match(code, line, end - lineStart, from, PCRE2_NOTEMPTY, data, nullptr) >= 0;) {
            const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
            result.push_back({lineStart + ovector[0], lineStart + ovector[1]});
            from = ovector[1];
        }
        lineStart = next;
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return result;
}

// \d, \w, \s, \b and the POSIX classes are Unicode's on every line, also where the search takes the
// quicker ASCII classes for lines that hold nothing on which the two differ.
TEST(TextSearch, UnicodeClassesMeanTheSameOnEveryLine) {
    const std::vector<std::string> lines = {
        "plain ascii 123 words_and more-text 4711",
        "ошибка 42 Ёж слово_два",                     // Cyrillic: \w, \b and caseless, no digits
        "\xd9\xa3\xd9\xa4\xd9\xa5 arabic digits 9",   // U+0663..U+0665, \p{Nd}
        "\xef\xbc\x91\xef\xbc\x92 fullwidth 7",       // U+FF11 U+FF12, \p{Nd}
        "nbsp\xc2\xa0here em\xe2\x80\x83space 5",     // U+00A0, U+2003: \s
        "kelvin \xe2\x84\xaa and k, long \xc5\xbf s", // U+212A folds to k, U+017F to s
        "squared x\xc2\xb2 and caf\xc3\xa9 12",       // U+00B2 is \p{No}: \w
        "bad \xff\xd0 bytes 77 \xc3",                 // not UTF-8
    };
    // Lines of all kinds in runs short and long, so that both kinds of run are searched.
    std::string bytes;
    std::mt19937 random(5);
    for (int i = 0; i < 400; ++i) {
        const std::size_t kind = random() % 3 == 0 ? random() % lines.size() : 0;
        bytes += lines[kind] + " " + std::to_string(i) + "\r\n";
    }
    const LogText text(bytes);
    const char *const patterns[] = {
        "\\d+",           "\\d{2,}",      "\\D+\\d",      "\\w+",
        "\\W+",           "\\s\\S",       "\\S+\\s\\d",   "\\b\\w{2}\\b",
        "\\Bа\\w",        "[[:alpha:]]+", "[[:digit:]]+", "[^\\d\\s]+",
        "k\\w",           "[ks]\\W",      "\\d\\s\\w+",   "(?i)ЁЖ|ошибка \\d",
        "\\Q\\d\\E|s\\b",
    };
    for (const char *pattern : patterns) {
        for (const bool matchCase : {true, false}) {
            TextSearch search;
            ASSERT_TRUE(search.setPattern(pattern, {matchCase, true})) << pattern;
            const std::vector<Match> found = allMatches(search, text);
            const std::vector<Match> expected = unicodeMatchesByLine(pattern, matchCase, bytes);
            const auto [ours, theirs] =
                std::mismatch(found.begin(), found.end(), expected.begin(), expected.end());
            const std::size_t at = ours != found.end()        ? ours->start
                                   : theirs != expected.end() ? theirs->start
                                                              : 0;
            EXPECT_TRUE(ours == found.end() && theirs == expected.end())
                << pattern << (matchCase ? " (match case)" : " (any case)")
                << ", first difference in the line \"" << text.line(text.lineOf(at))
                << "\": " << (ours != found.end() ? testing::PrintToString(*ours) : "none")
                << " where PCRE2 has "
                << (theirs != expected.end() ? testing::PrintToString(*theirs) : "none");
        }
    }
}

} // namespace
