#include "engine/text/TextCursor.h"

#include <gtest/gtest.h>

#include <string>

using vextrel::LogText;
using vextrel::TextCursor;

TEST(TextCursor, CharacterMovesStepOverSequencesAndLineBreaks) {
    LogText text("a\xE2\x82\xAC\r\nb\x80");
    TextCursor cursor(text);
    std::vector<std::size_t> stops{cursor.position()};
    for (int i = 0; i < 6; ++i) {
        cursor.moveChar(true, false);
        stops.push_back(cursor.position());
    }
    EXPECT_EQ(stops, (std::vector<std::size_t>{0, 1, 4, 6, 7, 8, 8}));
    // A selection collapses to its end in the direction of the move.
    cursor.select(1, 6);
    cursor.moveChar(false, false);
    EXPECT_EQ(cursor.position(), 1u);
    EXPECT_FALSE(cursor.hasSelection());
    cursor.setPosition(3); // inside the euro sign: to its start
    EXPECT_EQ(cursor.position(), 1u);
}

TEST(TextCursor, WordMovesStopAtWordStartsAndLineEnds) {
    struct Case {
        std::string_view text;
        std::size_t from;
        bool forward;
        std::size_t to;
    };
    const Case cases[] = {
        {"hello world", 0, true, 6},    {"hello world", 6, true, 11}, {"hello world", 11, false, 6},
        {"hello world", 8, false, 6},   {"foo.bar baz", 0, true, 3},  // punctuation is a word of its own
        {"foo.bar baz", 3, true, 4},    {"foo  \r\nbar", 0, true, 5}, // stops at the line end
        {"foo  \r\nbar", 5, true, 7},                                 // then over the break
        {"foo\r\nbar", 5, false, 3},                                  // back over the break
        {"w\xC3\xB6rld x", 0, true, 7},                               // ö is a letter
        {"ab\xCF\xF0 cd", 0, true, 2},                                // undecodable bytes are no letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " from " + std::to_string(c.from));
        LogText text(c.text);
        TextCursor cursor(text);
        cursor.setPosition(c.from);
        cursor.moveWord(c.forward, false);
        EXPECT_EQ(cursor.position(), c.to);
    }
}

TEST(TextCursor, WordMovesAndWordSelectionCrossBlocksAndChunksOfALongLine) {
    // Words far longer than the blocks the cursor reads and the chunks the text is stored in.
    const std::string word(3 * LogText::kChunkBytes + 5, 'x');
    const std::string line = word + " \xD0\xBF" + word + " end";
    LogText text(line);
    TextCursor cursor(text);
    cursor.moveWord(true, true);
    EXPECT_EQ(cursor.position(), word.size() + 1);
    EXPECT_EQ(cursor.selectedBytes(), word + " ");
    cursor.setPosition(text.size() - 4);
    cursor.moveWord(false, false);
    EXPECT_EQ(cursor.position(), word.size() + 1);
    cursor.selectWordAt(word.size() + 1000);
    EXPECT_EQ(cursor.selectionStart(), word.size() + 1);
    EXPECT_EQ(cursor.selectionEnd(), 2 * word.size() + 3);
    cursor.selectWordAt(text.size()); // at the line's end: the word before
    EXPECT_EQ(cursor.selectedBytes(), "end");
    cursor.selectWordAt(2); // inside the first word
    EXPECT_EQ(cursor.selectionStart(), 0u);
    EXPECT_EQ(cursor.selectionEnd(), word.size());
}

TEST(TextCursor, LineMovesKeepTheCharacterColumn) {
    LogText text("ab\xE2\x82\xAC"
                 "cd\r\nx\r\n\xD0\xBF\xD0\xBF\xD0\xBF\xD0\xBF");
    TextCursor cursor(text);
    cursor.setPosition(5); // after a, b, €
    cursor.moveLine(1, false);
    EXPECT_EQ(cursor.position(), 10u); // the end of the short line
    cursor.setPosition(5);
    cursor.moveLine(2, true);
    EXPECT_EQ(cursor.position(), 12u + 6u); // three characters in
    EXPECT_EQ(cursor.anchor(), 5u);
    cursor.moveToLineStart(false);
    EXPECT_EQ(cursor.position(), 12u);
    cursor.moveToLineEnd(false);
    EXPECT_EQ(cursor.position(), text.size());
    cursor.moveLine(-10, false);
    EXPECT_EQ(text.lineOf(cursor.position()), 0u);
}

TEST(TextCursor, EditsReplaceTheSelectionAndLandOnBoundaries) {
    LogText text("hello world");
    TextCursor cursor(text);
    cursor.select(0, 5);
    cursor.insert("bye");
    EXPECT_EQ(text.bytes(), "bye world");
    EXPECT_EQ(cursor.position(), 3u);
    cursor.deleteChar(true, true); // the space run after "bye" is what a word move crosses
    EXPECT_EQ(text.bytes(), "byeworld");
    cursor.moveToEnd(false);
    cursor.deleteChar(false, true);
    EXPECT_EQ(text.bytes(), ""); // one word, "byeworld", back to its start

    // Deleting what stood between them joins the halves of a sequence: the caret goes to its start.
    LogText joined("\xE2X\x82\xAC");
    TextCursor at(joined);
    at.setPosition(1);
    at.deleteChar(true);
    EXPECT_EQ(joined.bytes(), "\xE2\x82\xAC");
    EXPECT_EQ(at.position(), 0u);

    // Clearing underneath: clampToText puts both ends back.
    at.selectAll();
    joined.clear();
    at.clampToText();
    EXPECT_EQ(at.position(), 0u);
    EXPECT_EQ(at.anchor(), 0u);
}

TEST(TextCursor, PastedTextGetsCrLfLineBreaks) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a\nb", "a\r\nb"},           {"a\r\nb", "a\r\nb"}, {"a\rb", "a\r\nb"},
        {"\n\r\n\r", "\r\n\r\n\r\n"}, {"plain", "plain"},   {"\r\r\n", "\r\n\r\n"},
    };
    for (const auto& [pasted, stored] : cases) {
        LogText text("[]");
        TextCursor cursor(text);
        cursor.setPosition(1);
        cursor.insertText(pasted);
        std::string expected = "[";
        expected.append(stored).append("]");
        EXPECT_EQ(text.bytes(), expected) << testing::PrintToString(std::string(pasted));
        EXPECT_EQ(cursor.position(), 1 + stored.size());
    }
}
