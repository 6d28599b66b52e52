#include "engine/log/EntryLog.h"
#include "engine/log/Intake.h"
#include "engine/log/LineComposer.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

class EntryLogTest : public testing::Test {
protected:
    void send(std::string_view text, std::uint32_t pid = 812) {
        intake.accept(decodeLogMessage(pid, text.data(), text.size()));
    }
    void setPattern(EntryFilter::Pattern mode, std::string_view pattern) {
        ASSERT_TRUE(filterByPattern(log, mode, pattern, 64));
    }
    void setProcesses(std::optional<std::uint32_t> only, std::vector<std::uint32_t> hidden) {
        EntryFilter filter = log.filter();
        filter.onlyProcess = only;
        filter.hiddenProcesses = std::move(hidden);
        log.setFilter(filter);
        log.rebuildStep();
    }
    std::string shown() const { return display.text.bytes(); }

    TextDisplay display;
    EntryLog log{display, unknownProcesses()};
    Options options;
    Intake intake{options, log, [] { return TimeOfDay{14, 5, 9}; }};
};

TEST_F(EntryLogTest, UnfilteredEntriesStartAtTheirMessagesLine) {
    send("a", 1);
    options.set(Option::Splitter, true);
    send("b", 2);
    options.set(Option::ToCaption, true);
    send("c", 3);
    const LogText& text = log.wholeText();
    ASSERT_EQ(log.entries().size(), 4u);
    EXPECT_EQ(log.entries().start(1), text.lineStart(1));
    EXPECT_EQ(log.entries().start(2), text.lineStart(2));
    EXPECT_EQ(log.entries().start(3), text.lineStart(4)); // after b's separator
    EXPECT_EQ(log.processIdAt(text.lineStart(3)), 2u);    // the separator is b's
    EXPECT_EQ(log.processIdAt(text.lineStart(6)), 3u);    // c's text, under its header line
    EXPECT_EQ(log.processIdAt(0), std::nullopt);          // the initial line
}

TEST_F(EntryLogTest, OnlyMatchingShowsWholeEntriesAndKeepsTheRest) {
    options.set(Option::Splitter, true);
    send("alpha", 1);
    send("beta", 2);
    send("alpha again", 3);
    const std::string whole = log.wholeText().bytes();
    setPattern(EntryFilter::Pattern::OnlyMatching, "ALPHA");
    const std::string sep = std::string(SeparatorLine) + "\r\n";
    EXPECT_EQ(shown(), "1. PID: 1 alpha\r\n" + sep + "3. PID: 3 alpha again\r\n" + sep);
    EXPECT_EQ(log.shownMessageCount(), 2u);
    EXPECT_EQ(log.messageCount(), 3u);
    EXPECT_EQ(log.wholeText().bytes(), whole);

    // Arrivals while filtered: shown when they match, kept either way, in order.
    send("gamma", 4);
    send("alpha late", 5);
    EXPECT_EQ(shown(), "1. PID: 1 alpha\r\n" + sep + "3. PID: 3 alpha again\r\n" + sep +
                           "5. PID: 5 alpha late\r\n" + sep);
    EXPECT_EQ(log.processIdAt(display.text.lineStart(4)), 5u);

    setPattern(EntryFilter::Pattern::Off, "");
    EXPECT_FALSE(log.isFiltered());
    EXPECT_EQ(shown(), whole + "4. PID: 4 gamma\r\n" + sep + "5. PID: 5 alpha late\r\n" + sep);
}

TEST_F(EntryLogTest, HidingMatchesDecidesOnTheSeparatorToo) {
    setPattern(EntryFilter::Pattern::HideMatching, "---");
    send("plain", 1);
    options.set(Option::Splitter, true);
    send("with separator", 2);
    EXPECT_EQ(shown(), "Debug  message information:\r\n1. PID: 1 plain\r\n");
    setPattern(EntryFilter::Pattern::OnlyMatching, "---");
    EXPECT_EQ(shown(), "2. PID: 2 with separator\r\n" + std::string(SeparatorLine) + "\r\n");
    send("another", 3);
    EXPECT_EQ(log.shownMessageCount(), 2u);
}

TEST_F(EntryLogTest, HeaderLayoutEntriesAreFilteredWhole) {
    options.set(Option::ToCaption, true);
    send("first", 1);
    send("second", 2);
    setPattern(EntryFilter::Pattern::OnlyMatching, "second");
    EXPECT_EQ(shown(), "\r\n2. PID: 2 \r\nsecond\r\n");
}

TEST_F(EntryLogTest, ProcessFiltersCombine) {
    send("a", 1);
    send("b", 2);
    send("c", 1);
    send("d", 3);
    setProcesses(1, {});
    EXPECT_EQ(shown(), "1. PID: 1 a\r\n3. PID: 1 c\r\n");
    send("e", 2);
    send("f", 1);
    EXPECT_EQ(shown(), "1. PID: 1 a\r\n3. PID: 1 c\r\n6. PID: 1 f\r\n");
    setProcesses(std::nullopt, {1, 3});
    EXPECT_EQ(shown(), "Debug  message information:\r\n2. PID: 2 b\r\n5. PID: 2 e\r\n");
    setPattern(EntryFilter::Pattern::OnlyMatching, " e");
    EXPECT_EQ(shown(), "5. PID: 2 e\r\n");
}

TEST_F(EntryLogTest, HeldEntriesKeepTheirSenders) {
    options.set(Option::Suspend, true);
    options.set(Option::Splitter, true);
    send("a", 7);
    send("b", 8);
    options.set(Option::Suspend, false);
    intake.pauseChanged();
    const LogText& text = log.wholeText();
    EXPECT_EQ(log.processIdAt(text.lineStart(1)), 7u);
    EXPECT_EQ(log.processIdAt(text.lineStart(2)), 7u);
    EXPECT_EQ(log.processIdAt(text.lineStart(3)), 8u);
    EXPECT_EQ(log.processIdAt(text.lineStart(4)), 8u);
}

TEST_F(EntryLogTest, ClearWhileFilteredEmptiesBothAndKeepsTheFilter) {
    send("a", 1);
    setProcesses(1, {});
    intake.clear();
    EXPECT_TRUE(log.isFiltered());
    EXPECT_TRUE(log.wholeText().empty());
    EXPECT_EQ(shown(), "");
    send("b", 1);
    send("c", 2);
    EXPECT_EQ(shown(), "1. PID: 1 b\r\n");
    EXPECT_EQ(log.wholeText().bytes(), "1. PID: 1 b\r\n2. PID: 2 c\r\n");
}

// Clear keeps the entry index's memory, with the filter's lists, for the next log to fill; what that log
// has not taken goes back when asked, and the entries stay as they were.
TEST_F(EntryLogTest, ClearKeepsTheBookkeepingsMemoryUntilReleased) {
    setPattern(EntryFilter::Pattern::HideMatching, "never");
    for (int i = 0; i < 200000; ++i)
        send("x", 5);
    const std::size_t filled = log.bookkeepingMemory();
    ASSERT_GE(filled, 200000 * EntryIndex::kBytesPerEntry);
    intake.clear();
    EXPECT_EQ(log.bookkeepingMemory(), filled);
    send("a", 1);
    send("b", 2);
    log.releaseSpareMemory();
    EXPECT_LT(log.bookkeepingMemory(), 1024u);
    EXPECT_EQ(shown(), "1. PID: 1 a\r\n2. PID: 2 b\r\n");
    EXPECT_EQ(log.processIdAt(log.wholeText().lineStart(1)), 2u);
    send("c", 3);
    EXPECT_EQ(log.entries().size(), 4u);
}

TEST_F(EntryLogTest, TypedLinesBelongToTheEntryAboveAndEditsMoveEntries) {
    send("a", 1);
    send("b", 2);
    LogText& text = display.text;
    // The user types a line at the end of a's line.
    text.insert(text.lineEnd(1), "\r\ntyped");
    EXPECT_EQ(log.processIdAt(text.lineStart(2)), 1u);
    EXPECT_EQ(log.processIdAt(text.lineStart(3)), 2u);
    EXPECT_EQ(log.entries().start(2), text.lineStart(3));
    // Joining b's line to the line above merges b into a.
    text.erase(text.lineEnd(2), 2);
    EXPECT_EQ(log.entries().size(), 2u);
    EXPECT_EQ(log.processIdAt(text.lineStart(2)), 1u);
    // Deleting whole lines before an entry keeps it at its line.
    send("c", 3);
    text.erase(text.lineStart(1), text.lineStart(2) - text.lineStart(1));
    EXPECT_EQ(log.processIdAt(text.lineStart(2)), 3u);
    EXPECT_EQ(log.entries().start(log.entries().size() - 1), text.lineStart(2));
}

// The ranges of entries of level error or worse (syslog's err and worse) within [from, to).
std::vector<std::pair<std::size_t, std::size_t>> severeRanges(const EntryLog& log, std::size_t from,
                                                              std::size_t to) {
    std::vector<EntryLog::LevelRange> levels;
    log.levelRanges(from, to, levels);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const EntryLog::LevelRange& range : levels)
        if (range.level >= 3)
            ranges.emplace_back(range.first, range.last);
    return ranges;
}

// The text of each severe range of the whole display.
std::vector<std::string> severeTexts(const EntryLog& log, const LogText& display) {
    const std::vector<std::pair<std::size_t, std::size_t>> ranges = severeRanges(log, 0, display.size());
    std::vector<std::string> texts;
    for (const auto& [first, last] : ranges)
        texts.push_back(display.copy(first, last - first));
    return texts;
}

// Severity and structured data stay with their entries: shown, held, filtered and after edits.
TEST_F(EntryLogTest, SyslogDetailsStayWithTheirEntries) {
    const auto sendSyslog = [this](std::string_view text, std::uint8_t severity, std::string data = "-") {
        LogMessage message = decodeLogMessage(5, text.data(), text.size());
        message.severity = severity;
        message.structuredData = std::move(data);
        intake.accept(message);
    };
    options.set(Option::Splitter, true);
    sendSyslog("emerg", 0, R"([origin ip="192.0.2.1"])");
    send("local");
    sendSyslog("err", 3, "[err@1 a=\"1\"]");
    sendSyslog("warning", 4, R"([exampleSDID@32473 iut="3"])");
    options.set(Option::Suspend, true);
    sendSyslog("held crit", 2);
    options.set(Option::Suspend, false);
    intake.pauseChanged();
    const std::string separator = std::string(SeparatorLine) + "\r\n";
    const std::vector<std::string> severe = {"1. PID: 5 emerg\r\n" + separator,
                                             "3. PID: 5 err\r\n" + separator,
                                             "5. PID: 5 held crit\r\n" + separator};
    EXPECT_EQ(severeTexts(log, display.text), severe);

    // A part of the display gives only what lies inside it.
    const std::size_t errLine = display.text.lineStart(5);
    const std::vector<std::pair<std::size_t, std::size_t>> ranges =
        severeRanges(log, errLine + 3, errLine + 6);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(display.text.copy(ranges[0].first, 3), "PID");

    // Filtered, the marks follow the shown entries.
    setPattern(EntryFilter::Pattern::OnlyMatching, "e");
    EXPECT_EQ(severeTexts(log, display.text), (std::vector<std::string>{severe[0], severe[1], severe[2]}));
    setPattern(EntryFilter::Pattern::HideMatching, "err");
    EXPECT_EQ(severeTexts(log, display.text), (std::vector<std::string>{severe[0], severe[2]}));
    log.setFilter({});

    // Joining the err line to the line above merges its entry into the local one, which is not severe.
    LogText& text = display.text;
    text.erase(text.lineEnd(4), 2);
    EXPECT_EQ(severeTexts(log, text), (std::vector<std::string>{severe[0], severe[2]}));
    // ... and its structured data goes with it; the entries after it keep theirs.
    const EntryIndex& entries = log.entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.structuredData(1), R"([origin ip="192.0.2.1"])");
    EXPECT_EQ(entries.structuredData(2), "");
    EXPECT_EQ(entries.structuredData(3), R"([exampleSDID@32473 iut="3"])");
    EXPECT_EQ(entries.severity(3), 4);
    EXPECT_EQ(entries.severity(2), std::nullopt);
    EXPECT_EQ(entries.structuredData(4), "");
}

TEST_F(EntryLogTest, StepsReachEntriesThatArriveDuringARebuild) {
    for (int i = 0; i < 50; ++i)
        send(i % 2 ? "odd" : "even", static_cast<std::uint32_t>(i));
    auto search = std::make_shared<TextSearch>();
    ASSERT_TRUE(search->setPattern("odd", {}));
    EntryFilter filter;
    filter.pattern = EntryFilter::Pattern::OnlyMatching;
    filter.search = search;
    log.setFilter(filter);
    ASSERT_FALSE(log.rebuildStep(100));
    send("odd late", 99);
    while (!log.rebuildStep(100)) {
    }
    EXPECT_EQ(log.shownMessageCount(), 26u);
    EXPECT_EQ(display.text.line(display.text.lineCount() - 2), "51. PID: 99 odd late");
}

// A filter that shows most entries keeps a run per stretch of shown entries, not a record per entry, and
// shows their bytes as slices of the whole text's chunks, those that filled while it was on too: it copies
// at most what lies in the whole text's last chunk, which appends still write. Each shown line maps to
// its place and entry in the whole text.
TEST_F(EntryLogTest, AFilterThatShowsMostEntriesSharesTheWholeTextsBytes) {
    const auto sendSome = [this](int from, int to) {
        for (int i = from; i < to; ++i)
            send((i % 16 == 0 ? "hidden " : "shown ") + std::to_string(i) + " and some words to fill a line",
                 800 + static_cast<std::uint32_t>(i % 5));
    };
    const auto copiedBytes = [this] {
        const std::vector<std::string_view> whole = log.wholeText().spans();
        std::size_t copied = 0;
        for (std::string_view span : display.text.spans())
            if (std::none_of(whole.begin(), whole.end(), [span](std::string_view chunk) {
                    return span.data() >= chunk.data() &&
                           span.data() + span.size() <= chunk.data() + chunk.size();
                }))
                copied += span.size();
        return copied;
    };
    const auto check = [&] {
        const LogText& whole = log.wholeText();
        std::string expected;
        for (std::size_t e = 0; e < log.entries().size(); ++e) {
            const std::string bytes = whole.copy(log.entries().start(e),
                                                 log.entries().end(e, whole.size()) - log.entries().start(e));
            if (bytes.find("hidden") == std::string::npos)
                expected += bytes;
        }
        ASSERT_EQ(shown(), expected);
        EXPECT_LE(copiedBytes(), LogText::kChunkBytes);
        const std::size_t runs = log.bookkeepingInUse() - log.entries().size() * EntryIndex::kBytesPerEntry;
        EXPECT_LE(runs, 8 * log.shownMessageCount());
        const LogText& text = display.text;
        for (std::size_t line = 0; line + 1 < text.lineCount(); ++line) {
            const std::size_t pos = text.lineStart(line) + 3;
            const std::size_t at = log.wholePosition(pos);
            ASSERT_EQ(whole.copy(at, 20), text.copy(pos, 20)) << "line " << line;
            ASSERT_EQ(log.entryAtDisplay(pos), log.entries().entryAt(at)) << "line " << line;
        }
    };
    sendSome(0, 3000);
    setPattern(EntryFilter::Pattern::HideMatching, "hidden");
    check();
    ASSERT_GT(log.wholeText().size(), 2 * LogText::kChunkBytes);
    // While it is on, several of the whole text's chunks fill.
    sendSome(3000, 7000);
    check();
    EXPECT_EQ(log.shownMessageCount(), 7000u - 7000u / 16 - 1);
}

// Scattered short entries are copied side by side rather than sliced one by one: a slice would cost more
// than their bytes, and a search over them would read the whole log's memory. Only a run at a piece's
// edge, which may go on in the next piece, is sliced.
TEST_F(EntryLogTest, AFilterShowingScatteredShortEntriesCopiesThem) {
    for (int i = 0; i < 3000; ++i)
        send((i % 16 == 0 ? "needle " : "hay ") + std::to_string(i) + " and some words to fill a line");
    auto search = std::make_shared<TextSearch>();
    ASSERT_TRUE(search->setPattern("needle", {true, false}));
    EntryFilter filter;
    filter.pattern = EntryFilter::Pattern::OnlyMatching;
    filter.search = search;
    log.setFilter(filter);
    ASSERT_TRUE(log.rebuildStep());
    std::string expected;
    const LogText& whole = log.wholeText();
    for (std::size_t e = 1; e < log.entries().size(); e += 16)
        expected +=
            whole.copy(log.entries().start(e), log.entries().end(e, whole.size()) - log.entries().start(e));
    EXPECT_EQ(shown(), expected);
    EXPECT_LE(display.text.sliceCount(), 2u);
}

// An entry on whose line the pattern gives up (it backtracks 2^30 ways there) can be said neither to
// match nor not to: either filter shows it and counts it, in the rebuild as when it arrives.
TEST_F(EntryLogTest, AnEntryThePatternCannotDecideIsShownByEitherFilter) {
    const std::string hard = std::string(30, 'a') + "!";
    send("keep 1");
    send(hard);
    send("drop 2");
    auto search = std::make_shared<TextSearch>();
    ASSERT_TRUE(search->setPattern("(a+)+$|keep", {true, true}));
    const auto hardShown = [&] {
        std::size_t n = 0;
        for (std::size_t at = shown().find(hard); at != std::string::npos; at = shown().find(hard, at + 1))
            ++n;
        return n;
    };
    std::size_t hardEntries = 1;
    for (const auto mode : {EntryFilter::Pattern::OnlyMatching, EntryFilter::Pattern::HideMatching}) {
        EntryFilter filter;
        filter.pattern = mode;
        filter.search = search;
        log.setFilter(filter);
        while (!log.rebuildStep(64)) {
        }
        EXPECT_EQ(log.undecidedEntries(), hardEntries);
        EXPECT_EQ(hardShown(), hardEntries);
        send(hard);
        ++hardEntries;
        EXPECT_EQ(log.undecidedEntries(), hardEntries);
        EXPECT_EQ(hardShown(), hardEntries);
        const bool only = mode == EntryFilter::Pattern::OnlyMatching;
        EXPECT_EQ(shown().find("keep 1") != std::string::npos, only);
        EXPECT_EQ(shown().find("drop 2") != std::string::npos, !only);
    }
}

} // namespace

namespace {

// The filter's pieces run on another thread while messages keep arriving here, as the find bar runs them;
// a stale piece (its filter replaced or the log cleared meanwhile) is dropped.
struct PieceCase {
    const char *name;
    EntryFilter::Pattern pattern;
    std::optional<std::uint32_t> onlyProcess;
};

class RebuildPieces : public EntryLogTest, public testing::WithParamInterface<PieceCase> {};

// What the filtered display must hold: every entry of the whole text that passes, in order.
std::string expectedShown(const EntryLog& log, const std::function<bool(std::size_t)>& passes) {
    std::string expected;
    const LogText& whole = log.wholeText();
    for (std::size_t e = 0; e < log.entries().size(); ++e)
        if (passes(e))
            expected += whole.copy(log.entries().start(e),
                                   log.entries().end(e, whole.size()) - log.entries().start(e));
    return expected;
}

TEST_P(RebuildPieces, PiecesOnAnotherThreadLoseNoEntryThatArrivesMeanwhile) {
    const PieceCase& c = GetParam();
    for (int i = 0; i < 400; ++i)
        send((i % 3 == 0 ? "needle " : "hay ") + std::to_string(i), 800 + static_cast<std::uint32_t>(i % 4));
    auto search = std::make_shared<TextSearch>();
    ASSERT_TRUE(search->setPattern("NEEDLE", {false, false}));
    EntryFilter filter;
    filter.pattern = c.pattern;
    filter.search = search;
    filter.onlyProcess = c.onlyProcess;
    log.setFilter(filter);
    int sent = 400;
    int pieces = 0;
    while (std::unique_ptr<RebuildPiece> piece = log.takeRebuildPiece(256, 7)) {
        std::thread worker([&piece] { piece->run(); });
        // Arrivals while the piece runs, some of them in several parts; fewer than a piece takes, and
        // then none, or the rebuild would chase them for ever.
        for (int k = 0; k < 3 && pieces < 80; ++k, ++sent)
            send((sent % 3 == 0 ? "needle " : "hay ") + std::to_string(sent) +
                     (k == 1 ? "\nsecond line" : ""),
                 800 + static_cast<std::uint32_t>(sent % 4));
        ++pieces;
        worker.join();
        ASSERT_TRUE(piece->completed());
        ASSERT_TRUE(log.finishRebuildPiece(std::move(*piece)));
    }
    for (int k = 0; k < 5; ++k, ++sent)
        send((sent % 3 == 0 ? "needle " : "hay ") + std::to_string(sent),
             800 + static_cast<std::uint32_t>(sent % 4));
    EXPECT_EQ(log.messageCount(), static_cast<std::size_t>(sent));
    const std::string expected = expectedShown(log, [&](std::size_t e) {
        const std::uint32_t slot = log.entries().process(e);
        if (c.onlyProcess && (slot == EntryIndex::kNoProcess || log.processes()[slot].pid != *c.onlyProcess))
            return false;
        if (c.pattern == EntryFilter::Pattern::Off)
            return true;
        const LogText& whole = log.wholeText();
        const std::size_t start = log.entries().start(e);
        const bool matched = search->matchesIn(whole.copy(start, log.entries().end(e, whole.size()) - start));
        return matched == (c.pattern == EntryFilter::Pattern::OnlyMatching);
    });
    EXPECT_EQ(shown(), expected);
}

INSTANTIATE_TEST_SUITE_P(EntryLog, RebuildPieces,
                         testing::Values(PieceCase{"OnlyMatching", EntryFilter::Pattern::OnlyMatching, {}},
                                         PieceCase{"HideMatching", EntryFilter::Pattern::HideMatching, {}},
                                         PieceCase{"OnlyProcess", EntryFilter::Pattern::Off, 802u},
                                         PieceCase{"MatchingOfOneProcess", EntryFilter::Pattern::OnlyMatching,
                                                   801u}),
                         [](const testing::TestParamInfo<PieceCase>& param) { return param.param.name; });

TEST_F(EntryLogTest, AStalePieceIsDropped) {
    for (int i = 0; i < 50; ++i)
        send("needle " + std::to_string(i));
    EntryFilter filter;
    filter.pattern = EntryFilter::Pattern::HideMatching;
    filter.search = std::make_shared<TextSearch>();
    ASSERT_TRUE(std::const_pointer_cast<TextSearch>(filter.search)->setPattern("needle 1", {true, false}));
    log.setFilter(filter);
    std::unique_ptr<RebuildPiece> replaced = log.takeRebuildPiece(1 << 20, 1 << 20);
    ASSERT_TRUE(replaced);
    replaced->run();
    // Another filter before the piece comes back: its result belongs to the old one.
    filter.pattern = EntryFilter::Pattern::OnlyMatching;
    log.setFilter(filter);
    EXPECT_FALSE(log.finishRebuildPiece(std::move(*replaced)));
    EXPECT_EQ(shown(), "");
    std::unique_ptr<RebuildPiece> cleared = log.takeRebuildPiece(1 << 20, 1 << 20);
    ASSERT_TRUE(cleared);
    cleared->run();
    log.clear();
    EXPECT_FALSE(log.finishRebuildPiece(std::move(*cleared)));
    send("needle 100");
    EXPECT_EQ(shown(), "51. PID: 812 needle 100\r\n"); // the intake numbers on
    // A piece cancelled while it ran is of no use either.
    log.setFilter(filter);
    std::unique_ptr<RebuildPiece> cancelled = log.takeRebuildPiece(1 << 20, 1 << 20);
    ASSERT_TRUE(cancelled);
    const std::atomic<bool> cancel{true};
    cancelled->run(&cancel);
    EXPECT_FALSE(cancelled->completed());
    EXPECT_FALSE(log.finishRebuildPiece(std::move(*cancelled)));
    EXPECT_TRUE(log.isRebuilding());
}

} // namespace

namespace {

// A long message arrives in several calls. Whether a filter's piece runs while it streams into the
// display (the filter came on after it opened) or while it gathers (the filter was on first), the
// filtered view ends up holding all of it.
TEST_F(EntryLogTest, AnEntryStillArrivingIsShownWholeAfterAPieceRan) {
    for (const bool filterFirst : {false, true}) {
        log.clear();
        log.beginEntry(812);
        log.append("1. PID: 812 needle before");
        EntryFilter filter;
        filter.pattern = EntryFilter::Pattern::OnlyMatching;
        filter.search = std::make_shared<TextSearch>();
        ASSERT_TRUE(std::const_pointer_cast<TextSearch>(filter.search)->setPattern("needle", {true, false}));
        if (filterFirst) {
            log.setFilter(filter);
            log.rebuildStep();
        }
        log.beginEntry(812);
        log.openEntry("2. PID: 812 ");
        log.appendToEntry("needle, first part ");
        if (!filterFirst)
            log.setFilter(filter);
        std::unique_ptr<RebuildPiece> piece = log.takeRebuildPiece(1 << 20, 1 << 20);
        if (piece)
            piece->run();
        log.appendToEntry("second part");
        log.closeEntry();
        if (piece) {
            ASSERT_TRUE(log.finishRebuildPiece(std::move(*piece))) << filterFirst;
        }
        while (!log.rebuildStep()) {
        }
        EXPECT_EQ(shown(), "1. PID: 812 needle before\r\n2. PID: 812 needle, first part second part\r\n")
            << "filter first: " << filterFirst;
        log.setFilter({});
    }
}

} // namespace

namespace {

EntryOrigin withLevel(std::uint32_t pid, std::optional<std::uint8_t> level, std::string file = {}) {
    EntryOrigin origin(pid);
    MessageFields fields;
    fields.level = level;
    fields.file = std::move(file);
    fields.line = file.empty() ? 0 : 7;
    fields.time = 1766170800000000000ull + pid;
    fields.threadName = "t" + std::to_string(pid);
    origin.fields = fields;
    return origin;
}

} // namespace

// A local sender's level and a syslog severity are one scale: the level of each entry, the ranges the
// view colours by it, and a level filter over them, which combines with the process filters.
TEST_F(EntryLogTest, LevelsOfLocalAndSyslogMessagesAreOneScaleForColoursAndTheFilter) {
    struct Sent {
        EntryOrigin origin;
        const char *text;
        std::optional<std::uint8_t> level;
    };
    const std::vector<Sent> sent = {
        {EntryOrigin(1), "plain", std::nullopt},
        {withLevel(2, 0, "a.c"), "debug", 0},
        {withLevel(3, 2, "a.c"), "warning", 2},
        {withLevel(4, 3, "b.c"), "error", 3},
        {EntryOrigin(5, 4, "-"), "syslog warning", 2},
        {EntryOrigin(6, 3, "-"), "syslog err", 3},
        {EntryOrigin(7, 0, "-"), "syslog emerg", 4},
        {withLevel(8, std::nullopt), "fields without a level", std::nullopt},
    };
    for (const Sent& s : sent) {
        log.beginEntry(s.origin);
        log.append(s.text);
    }
    const LogText& text = log.wholeText();
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(log.levelAt(text.lineStart(i + 1)), sent[i].level) << sent[i].text;
    const std::optional<EntryIndex::Details> details = log.detailsAt(text.lineStart(3));
    ASSERT_TRUE(details);
    EXPECT_EQ(details->file, "a.c");
    EXPECT_EQ(details->threadName, "t3");
    EXPECT_EQ(details->time, 1766170800000000003ull);
    EXPECT_FALSE(log.detailsAt(text.lineStart(1)));

    std::vector<EntryLog::LevelRange> ranges;
    log.levelRanges(0, text.size(), ranges);
    ASSERT_EQ(ranges.size(), 6u);
    EXPECT_EQ(ranges[1].level, 2);
    EXPECT_EQ(text.copy(ranges[1].first, ranges[1].last - ranges[1].first), "warning\r\n");

    struct Filter {
        std::optional<std::uint8_t> minimum;
        std::optional<std::uint32_t> onlyProcess;
        std::string shown;
    };
    const std::vector<Filter> filters = {
        {2, std::nullopt, "warning\r\nerror\r\nsyslog warning\r\nsyslog err\r\nsyslog emerg\r\n"},
        {3, std::nullopt, "error\r\nsyslog err\r\nsyslog emerg\r\n"},
        {3, 4, "error\r\n"},
        {3, 3, ""},
    };
    for (const Filter& f : filters) {
        EntryFilter filter;
        filter.minimumLevel = f.minimum;
        filter.onlyProcess = f.onlyProcess;
        log.setFilter(filter);
        while (!log.rebuildStep()) {
        }
        EXPECT_EQ(shown(), f.shown);
        log.setFilter({});
    }
    // Messages that arrive while filtered are decided as they come.
    EntryFilter errors;
    errors.minimumLevel = 3;
    log.setFilter(errors);
    while (!log.rebuildStep()) {
    }
    log.beginEntry(withLevel(4, 4));
    log.append("late fatal");
    log.beginEntry(withLevel(4, 1));
    log.append("late info");
    EXPECT_EQ(shown(), "error\r\nsyslog err\r\nsyslog emerg\r\nlate fatal\r\n");
}

// The filter knows exactly where a run of shown entries begins in the display only for one run in a
// block of them; the others begin where the run before them ends, by the entries' lengths. Every shown
// byte maps to its entry, its place in the whole text and its level, at the edges of runs, of blocks and
// of the rebuild's pieces, after entries arrive, and after the display drops an entry it had begun to
// show (its separator matched what is hidden).
TEST(EntryLogRunsTest, EveryShownByteMapsToItsEntryAcrossRunsAndBlocks) {
    struct Case {
        const char *name;
        int hideEvery; // message i is hidden when i % hideEvery == 0
    };
    // Runs of one entry, runs of four, one run of everything.
    const std::vector<Case> cases = {{"every other", 2}, {"four in five", 5}, {"all", 1 << 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextDisplay display;
        EntryLog log(display, unknownProcesses());
        const auto send = [&](int i) {
            log.beginEntry(withLevel(100 + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(i % 5)));
            log.append((i % c.hideEvery == 0 ? "hidden " : "shown ") + std::to_string(i) +
                       std::string(static_cast<std::size_t>(i % 37), 'x'));
        };
        const auto check = [&] {
            const LogText& whole = log.wholeText();
            const EntryIndex& entries = log.entries();
            const std::size_t shownSize = display.text.size();
            std::string expected;
            std::vector<std::pair<std::size_t, std::size_t>> shownEntries; // entry, display start
            for (std::size_t e = 0; e < entries.size(); ++e) {
                const std::string bytes =
                    whole.copy(entries.start(e), entries.end(e, whole.size()) - entries.start(e));
                if (bytes.find("hidden") != std::string::npos || bytes.find("---") != std::string::npos)
                    continue;
                shownEntries.emplace_back(e, expected.size());
                expected += bytes;
            }
            // The last shown entry's line break comes with the next one shown.
            ASSERT_EQ(display.text.bytes(), expected.substr(0, shownSize));
            ASSERT_LE(expected.size() - shownSize, 2u);
            std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> levels;
            for (std::size_t k = 0; k < shownEntries.size(); ++k) {
                const auto [e, first] = shownEntries[k];
                const std::size_t last = std::min(
                    k + 1 < shownEntries.size() ? shownEntries[k + 1].second : expected.size(), shownSize);
                for (const std::size_t pos : {first, (first + last) / 2, last - 1}) {
                    ASSERT_EQ(log.entryAtDisplay(pos), e) << "at " << pos;
                    ASSERT_EQ(log.wholePosition(pos), entries.start(e) + (pos - first)) << "at " << pos;
                }
                if (const std::optional<std::uint8_t> level = entries.level(e))
                    levels.emplace_back(first, last, *level);
            }
            const auto ranges = [&log](std::size_t from, std::size_t to) {
                std::vector<EntryLog::LevelRange> found;
                log.levelRanges(from, to, found);
                std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> result;
                for (const EntryLog::LevelRange& range : found)
                    result.emplace_back(range.first, range.last, range.level);
                return result;
            };
            ASSERT_EQ(ranges(0, shownSize), levels);
            // From within an entry, as a screen in the middle of the log asks.
            for (std::size_t k = 0; k + 3 < levels.size(); k += 7) {
                auto part = std::vector(levels.begin() + static_cast<std::ptrdiff_t>(k),
                                        levels.begin() + static_cast<std::ptrdiff_t>(k + 3));
                std::get<0>(part.front()) += 1;
                ASSERT_EQ(ranges(std::get<0>(part.front()), std::get<1>(part.back())), part) << "from " << k;
            }
        };
        for (int i = 0; i < 300; ++i)
            send(i);
        auto search = std::make_shared<TextSearch>();
        ASSERT_TRUE(search->setPattern("hidden|^---", {true, true}));
        EntryFilter filter;
        filter.pattern = EntryFilter::Pattern::HideMatching;
        filter.search = search;
        log.setFilter(filter);
        while (!log.rebuildStep(1000)) {
        }
        check();
        for (int i = 300; i < 500; ++i)
            send(i);
        check();
        // Each of these is shown as its text arrives and goes again with its separator: some of them
        // begin a block of runs and end it.
        for (int i = 500; i < 700; ++i) {
            send(i);
            log.beginEntry(withLevel(7, 1));
            log.append("late");
            log.append("---");
        }
        check();
        send(700);
        check();
    }
}

// What an entry's details cost: nothing for an entry without them, kDetailBytes for one with them, and
// each distinct place or thread once, however many entries name it.
TEST(EntryIndexTest, DetailsCostNothingWithoutFieldsAndABoundedRecordWithThem) {
    EntryIndex index;
    const std::size_t empty = index.memoryUse();
    for (std::size_t i = 1; i <= 1000; ++i)
        index.add(i * 10, 0);
    const std::size_t plain = index.memoryUse();
    EXPECT_EQ(index.details(500), std::nullopt);
    EntryIndex withFields;
    for (std::size_t i = 1; i <= 1000; ++i)
        withFields.add(i * 10, 0, withLevel(1, 1, "same/file.c"));
    const std::size_t withDetails = withFields.memoryUse();
    EXPECT_LE(withDetails - plain, 1000 * EntryIndex::kDetailBytes * 2) << "a vector's doubling at most";
    EXPECT_EQ(withFields.details(500)->file, "same/file.c");
    static_cast<void>(empty);
}

// Each entry's details read back as its message carried them, whether its place and thread are those of
// the entry before (looked up first), of an earlier one, or new: places that differ in one part only,
// threads with an id and no name, a name and no id, an id of 0, and a run of them added in one go.
TEST(EntryIndexTest, DetailsReadBackAsSentAcrossPlacesAndThreads) {
    const auto fieldsOf = [](const char *file, const char *function, const char *category,
                             std::optional<std::uint64_t> threadId, const char *threadName,
                             std::uint32_t line) {
        MessageFields fields;
        fields.file = file;
        fields.function = function;
        fields.category = category;
        fields.threadId = threadId;
        fields.threadName = threadName;
        fields.line = line;
        fields.time = 1766170800000000000ull + line;
        return fields;
    };
    const std::vector<MessageFields> sent = {
        fieldsOf("a.c", "f", "", 7, "main", 1),  fieldsOf("a.c", "f", "", 7, "main", 2),
        fieldsOf("a.c", "g", "", 7, "main", 3),  fieldsOf("a.c", "", "g", 7, "main", 4),
        fieldsOf("a.cf", "", "", 8, "main", 5),  fieldsOf("a.c", "f", "", std::nullopt, "main", 6),
        fieldsOf("a.c", "f", "", 0, "", 7),      fieldsOf("a.c", "f", "", std::nullopt, "", 8),
        fieldsOf("", "", "", 7, "main", 9),      fieldsOf("", "", "", 7, "mai", 10),
        fieldsOf("", "", "x", 7, "mai", 11),     fieldsOf("", "", "y", 9, "mai", 12),
        fieldsOf("a.c", "f", "", 7, "main", 13),
    };
    EntryIndex index;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EntryOrigin origin(1);
        origin.fields = sent[i];
        index.add((i + 1) * 10, 0, origin);
    }
    std::vector<const MessageFields *> run;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        run.push_back(i % 3 == 1 ? nullptr : &sent[sent.size() - 1 - i]);
        starts.push_back(i * 10);
    }
    index.addRun(1000, starts, 0, std::nullopt, run);
    const auto expect = [&](std::size_t entry, const MessageFields& fields) {
        SCOPED_TRACE("entry " + std::to_string(entry));
        const std::optional<EntryIndex::Details> details = index.details(entry);
        ASSERT_TRUE(details);
        EXPECT_EQ(details->file, fields.file);
        EXPECT_EQ(details->function, fields.function);
        EXPECT_EQ(details->category, fields.category);
        EXPECT_EQ(details->threadId, fields.threadId);
        EXPECT_EQ(details->threadName, fields.threadName);
        EXPECT_EQ(details->line, fields.line);
        EXPECT_EQ(details->time, fields.time);
    };
    for (std::size_t i = 0; i < sent.size(); ++i)
        expect(i + 1, sent[i]);
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (run[i])
            expect(sent.size() + 1 + i, *run[i]);
        else
            EXPECT_EQ(index.details(sent.size() + 1 + i), std::nullopt);
    }
}
