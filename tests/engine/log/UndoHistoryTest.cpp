#include "engine/log/UndoHistory.h"
#include "engine/log/LogDocument.h"
#include "engine/text/TextCursor.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

// A document with a cursor that records into its history, as the window's view does.
struct Edited {
    Edited() { cursor.setHistory(&document.history()); }
    LogDocument document{"head\r\n", unknownProcesses()};
    TextCursor cursor{document.shownText()};
    std::string bytes() const { return document.shownText().bytes(); }
    void receive(std::string_view line, std::uint32_t pid = 7) {
        document.entries().beginEntry(pid);
        document.entries().append(line);
    }
    void type(std::string_view characters) {
        for (char c : characters)
            cursor.insert(std::string_view(&c, 1));
    }
};

// Typing merges into one step; each paste, deletion run and new line break is a step of its own; redo
// goes forward again; a new edit after an undo ends what could be redone.
TEST(UndoHistoryTest, TypingMergesAndEachOtherEditIsAStep) {
    Edited e;
    e.cursor.moveToEnd(false);
    e.type("hello");
    e.cursor.insert("\r\n");
    e.type("wor");
    e.cursor.deleteChar(false);
    e.cursor.deleteChar(false); // "w"
    e.cursor.insert("PASTED TEXT");
    ASSERT_EQ(e.bytes(), "head\r\nhello\r\nwPASTED TEXT");

    const std::vector<std::string> undone = {"head\r\nhello\r\nw", "head\r\nhello\r\nwor",
                                             "head\r\nhello\r\n", "head\r\nhello", "head\r\n"};
    for (const std::string& expected : undone) {
        ASSERT_TRUE(e.cursor.undo());
        EXPECT_EQ(e.bytes(), expected);
    }
    EXPECT_FALSE(e.cursor.undo());
    EXPECT_EQ(e.cursor.position(), 6u);
    ASSERT_TRUE(e.cursor.redo());
    ASSERT_TRUE(e.cursor.redo());
    EXPECT_EQ(e.bytes(), "head\r\nhello\r\n");
    EXPECT_EQ(e.cursor.position(), e.bytes().size());
    e.type("x");
    EXPECT_FALSE(e.cursor.redo());
    ASSERT_TRUE(e.cursor.undo());
    EXPECT_EQ(e.bytes(), "head\r\nhello\r\n");
}

// The whole log selected and replaced by one key, then messages arrive: undo brings the log back as it
// was, with the messages after it where they arrived, and the log's own chunks come back, not copies.
TEST(UndoHistoryTest, UndoingAReplacementOfTheWholeLogKeepsWhatArrivedSince) {
    Edited e;
    std::string log = "head\r\n";
    for (int i = 1; i <= 40000; ++i) { // several chunks
        const std::string line = std::to_string(i) + ". PID: 7 line of the log";
        e.receive(line);
        log += line + "\r\n";
    }
    ASSERT_EQ(e.bytes(), log);
    // Held here too, so that a copy could not take the place of a chunk that was let go.
    const LogText kept = e.document.shownText().snapshot();
    std::vector<const char *> chunks;
    for (std::string_view span : kept.spans())
        chunks.push_back(span.data());

    e.cursor.selectAll();
    e.type("x");
    e.receive("40001. PID: 8 after", 8);
    ASSERT_EQ(e.bytes(), "x\r\n40001. PID: 8 after\r\n");
    ASSERT_EQ(e.document.entries().messageCount(), 1u);
    ASSERT_TRUE(e.cursor.undo());
    EXPECT_EQ(e.bytes(), log + "\r\n40001. PID: 8 after\r\n");
    // The lines that came back are messages again, with their senders.
    const LogText& text = e.document.shownText();
    EXPECT_EQ(e.document.entries().messageCount(), 40001u);
    EXPECT_EQ(e.document.entries().processIdAt(text.lineStart(1)), 7u);
    EXPECT_EQ(e.document.entries().processIdAt(text.lineStart(40000)), 7u);
    EXPECT_EQ(e.document.entries().processIdAt(text.size() - 3), 8u);
    EXPECT_EQ(e.document.entries().processIdAt(0), std::nullopt);
    std::size_t shared = 0;
    for (std::string_view span : e.document.shownText().spans())
        shared += std::count(chunks.begin(), chunks.end(), span.data());
    EXPECT_GE(shared, chunks.size() - 2);
    ASSERT_TRUE(e.cursor.redo());
    EXPECT_EQ(e.bytes(), "x\r\n40001. PID: 8 after\r\n");
    EXPECT_EQ(e.document.entries().messageCount(), 1u);
    ASSERT_TRUE(e.cursor.undo());
    EXPECT_EQ(e.document.entries().messageCount(), 40001u);
}

// Clear is not an edit: it is not undone and leaves nothing to undo. While a filter shows a part of the
// log, nothing is undone into it.
TEST(UndoHistoryTest, ClearEndsTheHistoryAndAFilterHoldsItBack) {
    Edited e;
    e.receive("1. PID: 7 keep");
    e.cursor.moveToEnd(false);
    e.type("typed");
    ASSERT_TRUE(filterByPattern(e.document.entries(), EntryFilter::Pattern::OnlyMatching, "keep"));
    const std::string filtered = e.bytes();
    EXPECT_FALSE(e.cursor.undo());
    EXPECT_EQ(e.bytes(), filtered);
    e.document.entries().setFilter({});
    ASSERT_TRUE(e.cursor.undo());
    EXPECT_EQ(e.bytes(), "head\r\n1. PID: 7 keep\r\n");

    e.type("again");
    e.document.clear();
    e.receive("1. PID: 7 new");
    EXPECT_FALSE(e.cursor.undo());
    EXPECT_FALSE(e.cursor.redo());
    EXPECT_EQ(e.bytes(), "1. PID: 7 new\r\n");
}

// The history keeps the latest kSteps steps.
TEST(UndoHistoryTest, OnlyTheLatestStepsAreKept) {
    Edited e;
    e.cursor.moveToEnd(false);
    for (std::size_t i = 0; i < UndoHistory::kSteps + 5; ++i)
        e.cursor.insert("\r\n"); // each a step
    std::size_t undone = 0;
    while (e.cursor.undo())
        ++undone;
    EXPECT_EQ(undone, UndoHistory::kSteps);
    EXPECT_EQ(e.bytes(), "head\r\n\r\n\r\n\r\n\r\n\r\n");
}

} // namespace

// Each message's level and place belong to its entry: whole lines deleted (in the middle, the first,
// the last, all), undone and redone, leave every line with its own message's.
TEST(UndoHistoryTest, UndoGivesEachMessageItsLevelAndPlaceBack) {
    struct Deletion {
        const char *name;
        std::size_t firstLine; // of the lines deleted, whole with their breaks
        std::size_t lines;
    };
    const Deletion deletions[] = {{"middle", 3, 2}, {"first", 1, 1}, {"last two", 5, 2}, {"all", 1, 6}};
    for (const Deletion& deletion : deletions) {
        SCOPED_TRACE(deletion.name);
        Edited e;
        for (std::uint32_t i = 1; i <= 6; ++i) {
            EntryOrigin origin(7);
            MessageFields fields;
            fields.level = static_cast<std::uint8_t>(i % 5);
            fields.file = "file" + std::to_string(i) + ".c";
            fields.line = i;
            origin.fields = fields;
            e.document.entries().beginEntry(origin);
            e.document.entries().append(std::to_string(i) + ". PID: 7 message");
        }
        // Each line as the tooltip and the level colours find it: the entry at its start.
        const auto places = [&e] {
            const EntryIndex& index = e.document.entries().entries();
            const LogText& text = e.document.shownText();
            std::vector<std::string> out;
            for (std::size_t line = 1; line + 1 < text.lineCount(); ++line) {
                const std::size_t k = index.entryAt(text.lineStart(line));
                const std::optional<EntryIndex::Details> d = index.details(k);
                const std::optional<std::uint8_t> level = index.level(k);
                out.push_back(text.copy(text.lineStart(line), 2) + " " +
                              (d ? std::string(d->file) + ":" + std::to_string(d->line) : "-") + " " +
                              (level ? std::to_string(*level) : "-"));
            }
            return out;
        };
        const std::vector<std::string> before = places();
        const LogText& text = e.document.shownText();
        const std::size_t from = text.lineStart(deletion.firstLine);
        e.cursor.select(from, text.lineBreakEnd(deletion.firstLine + deletion.lines - 1));
        e.cursor.deleteChar(true);

        std::vector<std::string> expected = before;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(deletion.firstLine - 1),
                       expected.begin() +
                           static_cast<std::ptrdiff_t>(deletion.firstLine - 1 + deletion.lines));
        EXPECT_EQ(places(), expected);
        ASSERT_TRUE(e.cursor.undo());
        EXPECT_EQ(places(), before);
        ASSERT_TRUE(e.cursor.redo());
        EXPECT_EQ(places(), expected);
        ASSERT_TRUE(e.cursor.undo());
        EXPECT_EQ(places(), before);
    }
}
