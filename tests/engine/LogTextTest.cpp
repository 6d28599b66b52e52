/*
 * Checks that appending, inserting and erasing keep a LogText's bytes and line index in step, with
 * CR LF and a lone LF each ending a line.
 */
#include "LogText.h"

#include <gtest/gtest.h>

using vextrel::LogText;

TEST(LogText, AppendPutsEachEntryOnItsOwnLineEndedByCrLf) {
    LogText text("Debug  message information:\r\n");
    text.append("1. a");
    text.append("two\r\nlines");
    EXPECT_EQ(text.bytes(), "Debug  message information:\r\n1. a\r\ntwo\r\nlines\r\n");
    // The empty line after the last break counts too.
    ASSERT_EQ(text.lineCount(), 5u);
    EXPECT_EQ(text.line(1), "1. a");
    EXPECT_EQ(text.line(3), "lines");
    EXPECT_EQ(text.line(4), "");
}

TEST(LogText, AppendAfterTypedTextStartsANewLine) {
    LogText text("typed");
    text.append("entry");
    EXPECT_EQ(text.bytes(), "typed\r\nentry\r\n");
    LogText empty;
    empty.append("first");
    EXPECT_EQ(empty.bytes(), "first\r\n");
}

TEST(LogText, EditsKeepTheLineIndexRight) {
    LogText text("ab\r\ncd\nef");
    EXPECT_EQ(text.lineCount(), 3u);
    text.insert(1, "X\nY");
    EXPECT_EQ(text.bytes(), "aX\nYb\r\ncd\nef");
    EXPECT_EQ(text.lineCount(), 4u);
    EXPECT_EQ(text.line(1), "Yb");
    text.erase(2, 5); // "\nYb\r\n"
    EXPECT_EQ(text.bytes(), "aXcd\nef");
    EXPECT_EQ(text.lineCount(), 2u);
    EXPECT_EQ(text.lineOf(5), 1u);
    EXPECT_EQ(text.lineOf(4), 0u);
}
