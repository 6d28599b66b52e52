#include "engine/text/LogText.h"
#include "engine/log/LogSaver.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

using vextrel::LogText;

// One edit, made to the text and to the plain string that models it: an append, or a replacement of
// count bytes at pos (both clamped to the text, as LogText clamps them).
static void editBoth(LogText& text, std::string& model, bool append, std::size_t pos, std::size_t count,
                     const std::string& bytes) {
    if (append) {
        text.append(bytes);
        if (!model.empty() && model.back() != '\n')
            model += "\r\n";
        model += bytes + "\r\n";
    } else {
        text.replace(pos, count, bytes);
        const std::size_t p = std::min(pos, model.size());
        model.replace(p, std::min(count, model.size() - p), bytes);
    }
}

TEST(LogText, AppendPutsEachEntryOnItsOwnLineEndedByCrLf) {
    LogText text("Debug  message information:\r\n");
    text.append("1. a");
    text.append("two\r\nlines");
    EXPECT_EQ(text.bytes(), "Debug  message information:\r\n1. a\r\ntwo\r\nlines\r\n");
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

namespace {

// The line starts a text must have: 0 and the byte after every LF.
std::vector<std::size_t> expectedLineStarts(std::string_view bytes) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n')
            starts.push_back(i + 1);
    return starts;
}

std::vector<std::size_t> lineStarts(const LogText& text) {
    std::vector<std::size_t> starts;
    for (std::size_t line = 0; line < text.lineCount(); ++line)
        starts.push_back(text.lineStart(line));
    return starts;
}

} // namespace

TEST(LogText, AppendKeepsEveryByteAndSplitsOnlyAtLf) {
    std::string allBytes;
    for (int byte = 1; byte < 256; ++byte)
        allBytes += static_cast<char>(byte);
    const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2"; // "Привет" in CP1251
    LogText text;
    text.appendBatch({allBytes, cp1251, "lone\rCR", "\x80", "bare\nLF", ""});
    const std::string expected = allBytes + "\r\n" + cp1251 + "\r\nlone\rCR\r\n\x80\r\nbare\nLF\r\n\r\n";
    EXPECT_EQ(text.bytes(), expected);
    EXPECT_EQ(lineStarts(text), expectedLineStarts(expected));
    EXPECT_EQ(text.line(3), "lone\rCR");
    EXPECT_EQ(text.line(4), "\x80");
    EXPECT_EQ(text.line(5), "bare");
    EXPECT_EQ(text.line(7), "");
}

TEST(LogText, LineEndLeavesOnlyTheCrDirectlyBeforeLfInTheBreak) {
    LogText text("a\r\r\nb\r\nc\r");
    ASSERT_EQ(text.lineCount(), 3u);
    EXPECT_EQ(text.line(0), "a\r"); // the first CR stands alone
    EXPECT_EQ(text.lineBreakEnd(0), 4u);
    EXPECT_EQ(text.line(1), "b");
    EXPECT_EQ(text.line(2), "c\r"); // no LF follows: part of the line
}

TEST(LogText, ClearEmptiesAndOnlyRewritesAdvanceTheEditRevision) {
    LogText text("Debug  message information:\r\n");
    const auto edits = text.editRevision();
    auto revision = text.revision();
    text.append("x");
    EXPECT_GT(text.revision(), revision);
    EXPECT_EQ(text.editRevision(), edits);
    revision = text.revision();
    text.insert(0, "y");
    EXPECT_GT(text.revision(), revision);
    EXPECT_GT(text.editRevision(), edits);
    const auto beforeClear = text.editRevision();
    text.clear();
    EXPECT_GT(text.editRevision(), beforeClear);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.lineCount(), 1u);
    EXPECT_EQ(text.line(0), "");
    text.append("after");
    EXPECT_EQ(text.bytes(), "after\r\n");
}

TEST(LogText, RandomEditsKeepTheLineIndexEqualToAFreshScan) {
    // Small alphabet so that edits often add, remove, split and join line breaks.
    const std::string alphabet = "ab\r\n\n\xE2\x82";
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    LogText text("start\r\n");
    std::string model = "start\r\n";
    for (int step = 0; step < 3000; ++step) {
        const std::size_t pos = next(static_cast<std::uint32_t>(model.size() + 3));
        const std::size_t count = next(6);
        std::string bytes;
        for (std::uint32_t n = next(5); n > 0; --n)
            bytes += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
        editBoth(text, model, next(10) == 0, pos, count, bytes);
        ASSERT_EQ(text.bytes(), model) << "step " << step;
        ASSERT_EQ(lineStarts(text), expectedLineStarts(model)) << "step " << step;
    }
}

TEST(LogText, Utf8SequenceLengthAcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string_view bytes;
        std::size_t length;
    };
    const Case cases[] = {
        {"A", 1},
        {"\xD0\xBF", 2},         // п
        {"\xE2\x82\xAC", 3},     // €
        {"\xF0\x9F\x98\x80", 4}, // emoji outside the BMP
        {"\xF4\x8F\xBF\xBF", 4}, // U+10FFFF
        {"\x80", 0},             // stray continuation
        {"\xC0\x80", 0},         // overlong NUL
        {"\xC1\xBF", 0},         // overlong
        {"\xE0\x80\x80", 0},     // overlong
        {"\xED\xA0\x80", 0},     // UTF-16 surrogate
        {"\xF0\x80\x80\x80", 0}, // overlong
        {"\xF4\x90\x80\x80", 0}, // past U+10FFFF
        {"\xF5\x80\x80\x80", 0}, // no such lead byte
        {"\xFF", 0},
        {"\xE2\x82", 0},             // truncated at the end
        {"\xE2\x41\xAC", 0},         // interrupted
        {"\xCF\xF0\xE8\xE2\xE5", 0}, // CP1251 text
    };
    for (const Case& c : cases)
        EXPECT_EQ(vextrel::utf8SequenceLength(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(vextrel::utf8SequenceLength("ab", 2), 0u);
}

TEST(LogText, CharacterBoundariesNeverSplitASequenceOrALineBreak) {
    struct Case {
        std::string_view bytes;
        std::vector<std::size_t> boundaries;
    };
    const Case cases[] = {
        {"", {0}},
        {"a\xE2\x82\xAC\r\nb", {0, 1, 4, 6, 7}},
        {"a\nb", {0, 1, 2, 3}},
        {"a\rb", {0, 1, 2, 3}},             // a lone CR is a character
        {"x\r\r\ny", {0, 1, 2, 4, 5}},      // only the second CR belongs to the break
        {"\xE2\x82x", {0, 1, 2, 3}},        // a truncated sequence: one byte each
        {"\xCF\xF0\xE8", {0, 1, 2, 3}},     // CP1251
        {"\x80\xD0\xBF\x80", {0, 1, 3, 4}}, // stray continuations around a good pair
        {"\xF0\x9F\x98\x80\xF0\x9F\x98", {0, 4, 5, 6, 7}},
        {"\xE2\xE2\x82\xAC", {0, 1, 4}},
        {"\r\n\r\n", {0, 2, 4}},
        {"end\r", {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const LogText text(c.bytes);
        std::vector<std::size_t> forward{0};
        for (std::size_t pos = 0; pos < text.size();) {
            pos = text.nextChar(pos);
            forward.push_back(pos);
        }
        EXPECT_EQ(forward, c.boundaries);
        std::vector<std::size_t> backward{text.size()};
        for (std::size_t pos = text.size(); pos > 0;) {
            pos = text.prevChar(pos);
            backward.insert(backward.begin(), pos);
        }
        EXPECT_EQ(backward, c.boundaries);
        for (std::size_t pos = 0; pos <= text.size() + 1; ++pos) {
            const auto atOrBefore = std::prev(
                std::upper_bound(c.boundaries.begin(), c.boundaries.end(), std::min(pos, text.size())));
            EXPECT_EQ(text.charStart(pos), *atOrBefore) << "pos " << pos;
            EXPECT_EQ(text.isCharBoundary(pos), pos <= text.size() && *atOrBefore == pos);
        }
    }
}

namespace {

std::string joined(const std::vector<std::string_view>& spans) {
    std::string all;
    for (std::string_view span : spans)
        all += span;
    return all;
}

} // namespace

// A repeatable stream of numbers and of bytes drawn from an alphabet, for the randomized tables.
class RandomBytes {
public:
    RandomBytes(std::uint32_t seed, std::string alphabet) : m_seed(seed), m_alphabet(std::move(alphabet)) {}

    // A number below `bound` (0 when bound is 0).
    std::size_t below(std::size_t bound) {
        m_seed = m_seed * 1664525u + 1013904223u;
        return static_cast<std::size_t>((m_seed >> 4) % std::max<std::size_t>(bound, 1));
    }
    std::string bytes(std::size_t size) {
        std::string out(size, '\0');
        for (char& c : out)
            c = m_alphabet[below(m_alphabet.size())];
        return out;
    }

private:
    std::uint32_t m_seed;
    std::string m_alphabet;
};

TEST(LogText, AppendsFillChunksWithoutMovingWhatIsHeld) {
    LogText text;
    std::string model;
    std::uint32_t seed = 7;
    for (int i = 0; i < 400; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Mostly short entries, now and then one larger than a chunk.
        const std::size_t size = (i % 97 == 0) ? 3 * LogText::kChunkBytes + 17 : (seed >> 8) % 3000;
        std::string entry(size, static_cast<char>('a' + i % 26));
        if (i % 5 == 0)
            entry[size / 2] = '\n';
        const std::string_view before = text.empty() ? std::string_view{} : text.spans().front();
        text.append(entry);
        if (!model.empty() && model.back() != '\n')
            model += "\r\n";
        model += entry + "\r\n";
        // The first chunk, once full, is never copied by a later append.
        if (before.size() == LogText::kChunkBytes) {
            ASSERT_EQ(text.spans().front().data(), before.data());
        }
    }
    EXPECT_EQ(joined(text.spans()), model);
    EXPECT_EQ(lineStarts(text), expectedLineStarts(model));
    for (std::string_view span : text.spans())
        EXPECT_LE(span.size(), LogText::kChunkBytes);
    EXPECT_LE(text.chunkCount(), model.size() / LogText::kChunkBytes + 1);
    EXPECT_EQ(text.copy(LogText::kChunkBytes - 5, 10), model.substr(LogText::kChunkBytes - 5, 10));
}

TEST(LogText, EndsLineAfterTheLastChunkIsErased) {
    // The last chunk's bytes erased: the byte before them decides.
    for (const char last : {'\n', 'x'}) {
        std::string model(LogText::kChunkBytes, 'a');
        model.back() = last;
        LogText text(model);
        text.appendRaw("tail");
        text.erase(LogText::kChunkBytes, 4);
        EXPECT_EQ(text.endsLine(), last == '\n') << "last byte " << last;
        text.erase(0, text.size());
        EXPECT_TRUE(text.endsLine());
    }
}

TEST(LogText, RandomEditsAcrossChunksMatchAPlainString) {
    // Edits of every size at random places of a text of a few chunks: inside one chunk, across chunk
    // ends, larger than a chunk, whole chunks erased; appends of entries and of raw parts in between.
    RandomBytes random(4242, "xy \r\n\n\xD0\xBF");
    const auto next = [&random](std::size_t bound) { return random.below(bound); };
    const auto randomBytes = [&random](std::size_t size) { return random.bytes(size); };
    std::string model = randomBytes(5 * LogText::kChunkBytes);
    LogText text(model);
    for (int step = 0; step < 600; ++step) {
        const std::size_t sizes[] = {
            0, 1, 3, 100, LogText::kChunkBytes / 2, LogText::kChunkBytes + 7, 3 * LogText::kChunkBytes};
        const std::size_t count = sizes[next(std::size(sizes))];
        const std::string bytes = randomBytes(sizes[next(std::size(sizes) - 1)]);
        const std::size_t pos = next(model.size() + 2);
        const std::size_t kind = next(8);
        if (kind == 1) {
            // Parts that end and start chunks, with line breaks inside them and between them.
            const std::string head = randomBytes(sizes[next(std::size(sizes))]);
            const std::string tail = randomBytes(next(3) == 0 ? 0 : 2);
            text.appendRaw({head, bytes, tail});
            model += head + bytes + tail;
        } else {
            editBoth(text, model, kind == 0, pos, count, bytes);
        }
        ASSERT_EQ(text.size(), model.size()) << "step " << step;
        ASSERT_EQ(joined(text.spans()), model) << "step " << step;
        ASSERT_EQ(lineStarts(text), expectedLineStarts(model)) << "step " << step;
        ASSERT_EQ(text.endsLine(), model.empty() || model.back() == '\n') << "step " << step;
        for (std::string_view span : text.spans())
            ASSERT_LE(span.size(), 2 * LogText::kChunkBytes) << "step " << step;
        // Lines and positions agree at a few random places, chunk ends among them.
        for (int probe = 0; probe < 4; ++probe) {
            const std::size_t at = next(model.size() + 1);
            const std::size_t line = text.lineOf(at);
            ASSERT_LE(text.lineStart(line), at);
            ASSERT_GE(text.lineBreakEnd(line), std::min(at + 1, model.size()));
        }
        if (model.size() > 12 * LogText::kChunkBytes) { // keep it from growing without bound
            text.erase(0, model.size() / 2);
            model.erase(0, model.size() / 2);
        }
    }
}

TEST(LogText, ASixtyFourMebibyteLineIsSavedByteExactFromItsChunks) {
    std::string line(64u << 20, 'h');
    for (std::size_t i = 0; i < line.size(); i += 4099)
        line[i] = static_cast<char>(0x80 + i % 100); // undecodable bytes stay what they are
    LogText text("Debug  message information:\r\n");
    text.append(line);
    text.append("after");
    const vextrel::test::TempFolder folder("logtext-save");
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.file("log.txt");
    const std::vector<std::string> held{"held"};
    ASSERT_TRUE(vextrel::saveLog(path, text.spans(), &held));
    EXPECT_TRUE(vextrel::test::readFile(path) ==
                "Debug  message information:\r\n" + line + "\r\nafter\r\nheld\r\n");
}

TEST(LogText, LastEditTellsWhichLinesChanged) {
    struct Case {
        std::size_t pos, count;
        std::string_view bytes;
        LogText::Edit edit;
    };
    // "a\r\nbb\r\nccc\r\n": lines start at 0, 3, 7, 12.
    const Case cases[] = {
        {4, 0, "X", {4, 0, 1, 1, 0, 0}},      {4, 0, "X\nY\n", {4, 0, 4, 1, 0, 2}},
        {1, 4, "", {1, 4, 0, 0, 1, 0}},    // joins lines 0 and 1
        {0, 12, "z", {0, 12, 1, 0, 3, 0}}, // everything but the last, empty line
        {12, 0, "tail", {12, 0, 4, 3, 0, 0}},
    };
    for (const Case& c : cases) {
        LogText text("a\r\nbb\r\nccc\r\n");
        text.replace(c.pos, c.count, c.bytes);
        const LogText::Edit& e = text.lastEdit();
        EXPECT_EQ(e.pos, c.edit.pos);
        EXPECT_EQ(e.removed, c.edit.removed);
        EXPECT_EQ(e.inserted, c.edit.inserted);
        EXPECT_EQ(e.line, c.edit.line);
        EXPECT_EQ(e.removedBreaks, c.edit.removedBreaks) << c.pos << " " << c.count;
        EXPECT_EQ(e.insertedBreaks, c.edit.insertedBreaks);
    }
}

TEST(LogText, SnapshotsStayAsTakenWhileTheTextIsAppendedToAndEdited) {
    // Snapshots taken along a run of random appends and edits (inside a chunk, across chunks, of the
    // growing last chunk, whole chunks erased) each keep their bytes and lines, and a snapshot's edit
    // leaves the text alone.
    RandomBytes random(99, "ab \r\n\n");
    const auto next = [&random](std::size_t bound) { return random.below(bound); };
    const auto randomBytes = [&random](std::size_t size) { return random.bytes(size); };
    std::string model = randomBytes(3 * LogText::kChunkBytes + 100);
    LogText text(model);
    struct Taken {
        LogText snapshot;
        std::string model;
    };
    std::vector<Taken> taken;
    for (int step = 0; step < 300; ++step) {
        if (step % 25 == 0)
            taken.push_back({text.snapshot(), model});
        const std::size_t sizes[] = {0, 1, 50, LogText::kChunkBytes / 3, LogText::kChunkBytes + 5};
        const std::size_t count = sizes[next(std::size(sizes))];
        const std::string bytes = randomBytes(sizes[next(std::size(sizes))]);
        // Half of the edits near the end, where the last chunk still grows.
        const std::size_t pos =
            next(2) == 0 ? model.size() - std::min(model.size(), next(300)) : next(model.size());
        editBoth(text, model, next(3) == 0, pos, count, bytes);
        ASSERT_EQ(joined(text.spans()), model) << "step " << step;
        if (model.size() > 10 * LogText::kChunkBytes) {
            text.erase(0, model.size() / 2);
            model.erase(0, model.size() / 2);
        }
    }
    ASSERT_EQ(lineStarts(text), expectedLineStarts(model));
    for (Taken& t : taken) {
        ASSERT_EQ(t.snapshot.bytes(), t.model);
        ASSERT_EQ(lineStarts(t.snapshot), expectedLineStarts(t.model));
        t.snapshot.insert(t.model.size() / 2, "snapshot edit\n");
        t.snapshot.append("snapshot append");
    }
    EXPECT_EQ(joined(text.spans()), model);
    EXPECT_EQ(lineStarts(text), expectedLineStarts(model));
}

TEST(LogText, ASnapshotReadOnAnotherThreadIsUntouchedByChangesToTheText) {
    // The way a search uses it: the text changes on this thread while another reads a snapshot.
    LogText text;
    for (int i = 0; i < 3000; ++i)
        text.append("entry " + std::to_string(i));
    const LogText snapshot = text.snapshot();
    const std::string expected = snapshot.bytes();
    std::string read;
    std::size_t lines = 0;
    std::thread reader([&snapshot, &read, &lines] {
        for (int pass = 0; pass < 20; ++pass) {
            read.clear();
            snapshot.forEachSpan(0, snapshot.size(), [&read](std::string_view span) { read += span; });
            lines = snapshot.lineCount();
        }
    });
    for (int i = 0; i < 3000; ++i) {
        text.append("more " + std::to_string(i));
        if (i % 100 == 0)
            text.replace(static_cast<std::size_t>(i) * 7, 5, "edited\n");
    }
    text.erase(0, text.size() / 3);
    reader.join();
    EXPECT_EQ(read, expected);
    EXPECT_EQ(lines, 3001u);
}

TEST(LogText, AppendTextMovesTheChunksOfAnotherText) {
    const std::string head = std::string(LogText::kChunkBytes + 10, 'h') + "\r\n";
    const std::string tail = "t1\r\n" + std::string(2 * LogText::kChunkBytes, 't') + "\r\nt3\r\n";
    for (const bool emptyHead : {true, false}) {
        LogText text(emptyHead ? std::string() : head);
        LogText piece(tail);
        const char *tailBytes = piece.spans().front().data();
        text.appendText(std::move(piece));
        const std::string expected = (emptyHead ? std::string() : head) + tail;
        EXPECT_EQ(text.bytes(), expected);
        EXPECT_EQ(lineStarts(text), expectedLineStarts(expected));
        EXPECT_TRUE(piece.empty());
        // Moved, not copied.
        EXPECT_EQ(text.spans()[emptyHead ? 0 : 2].data(), tailBytes);
        text.append("after");
        EXPECT_EQ(text.bytes(), expected + "after\r\n");
    }
}

// What an undo does: a range taken out as a text of its own, and put back (or another text put in its
// place) by its chunks. At chunk edges, inside one chunk, over several and at the ends, the bytes and
// the line index are those of the same edit made to a plain string, the edit is reported as one, and the
// chunks inside the put-back range are the extracted ones, not copies.
TEST(LogText, ExtractedRangesGoBackByTheirChunksAtEveryBoundary) {
    constexpr std::size_t K = LogText::kChunkBytes;
    RandomBytes random(77, "ab \r\n\xD0\xBF");
    const std::string original = random.bytes(6 * K + 123);
    struct Case {
        std::size_t pos, count;
    };
    const Case cases[] = {
        {0, 0},         {0, 1},          {0, K},          {K, K},          {K - 1, 2},     {K + 1, 3 * K},
        {3, 5 * K},     {0, 6 * K + 123}, {6 * K, 123},    {2 * K, 2 * K + 5}, {K / 2, K / 2 + K},
    };
    for (const Case c : cases) {
        LogText text(original);
        const LogText taken = text.extract(c.pos, c.count);
        ASSERT_EQ(taken.bytes(), original.substr(c.pos, c.count)) << c.pos << "+" << c.count;
        ASSERT_EQ(lineStarts(taken), expectedLineStarts(original.substr(c.pos, c.count)));

        // The range replaced by a large text, as selecting it and pasting does, then the range back.
        const std::string pasted = random.bytes(2 * K + 9);
        LogText other(pasted);
        text.replace(c.pos, c.count, std::move(other));
        std::string model = original;
        model.replace(c.pos, c.count, pasted);
        ASSERT_EQ(text.bytes(), model);
        ASSERT_EQ(lineStarts(text), expectedLineStarts(model));
        EXPECT_EQ(text.lastEdit().pos, c.pos);
        EXPECT_EQ(text.lastEdit().removed, c.count);
        EXPECT_EQ(text.lastEdit().inserted, pasted.size());

        std::vector<const char *> takenChunks;
        for (std::string_view span : taken.spans())
            takenChunks.push_back(span.data());
        LogText back = taken;
        text.replace(c.pos, pasted.size(), std::move(back));
        ASSERT_EQ(text.bytes(), original) << c.pos << "+" << c.count;
        ASSERT_EQ(lineStarts(text), expectedLineStarts(original));
        if (taken.size() > 3 * K) {
            // The inner chunks of what came back are those taken out.
            std::size_t shared = 0;
            for (std::string_view span : text.spans())
                shared += std::count(takenChunks.begin(), takenChunks.end(), span.data());
            EXPECT_GE(shared, takenChunks.size() - 2);
        }
    }
}

namespace {

// Bytes of `text` that are not in `source`'s chunks: what it copied rather than sliced.
std::size_t copiedBytes(const LogText& text, const LogText& source) {
    const std::vector<std::string_view> theirs = source.spans();
    std::size_t copied = 0;
    for (std::string_view span : text.spans()) {
        const bool shared = std::any_of(theirs.begin(), theirs.end(), [span](std::string_view chunk) {
            return span.data() >= chunk.data() && span.data() + span.size() <= chunk.data() + chunk.size();
        });
        copied += shared ? 0 : span.size();
    }
    return copied;
}

} // namespace

// Slices of another text's chunks read as those bytes, whatever chunk edges they start or end at, with
// their line breaks where the bytes have them; only what lies past sharedEnd (the source's last chunk,
// which appends still write) is copied.
TEST(LogText, SlicesReadAsTheBytesTheyShareAtEveryChunkEdge) {
    constexpr std::size_t K = LogText::kChunkBytes;
    RandomBytes random(5150, "ab \r\n\n\xD0\xBF");
    const std::string sourceBytes = random.bytes(4 * K + 777);
    const LogText source(sourceBytes);
    ASSERT_EQ(source.sealedSize(), 4 * K); // the last chunk has room: appends write it
    struct Case {
        std::size_t pos, count;
    };
    // Ending just after a line break, and starting just after one.
    const std::size_t lf = sourceBytes.find('\n', K + 100) + 1;
    const Case cases[] = {
        {K, lf - K}, {lf, K},         {0, K},     {0, 1},       {K - 1, 2},       {K, K},
        {K / 2, 2 * K}, {3 * K + 5, K - 5}, {1, 4 * K}, {4 * K, 700}, {3 * K, K + 777}, {K + 3, 0},
        {2 * K - 1, 1},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << "+" << c.count);
        for (const std::string& head : {std::string(), std::string("typed"), std::string("line\r\n")}) {
            LogText text(head);
            text.appendShared(source, c.pos, c.count, source.sealedSize());
            text.append("after");
            std::string model = head + sourceBytes.substr(c.pos, c.count);
            if (!model.empty() && model.back() != '\n')
                model += "\r\n";
            model += "after\r\n";
            ASSERT_EQ(text.bytes(), model);
            ASSERT_EQ(lineStarts(text), expectedLineStarts(model));
            for (std::size_t at = 0; at <= model.size(); at += 997) {
                const std::size_t line = text.lineOf(at);
                ASSERT_LE(text.lineStart(line), at);
                ASSERT_GE(text.lineBreakEnd(line), std::min(at + 1, model.size()));
            }
            const std::size_t sharedPart = std::min(c.pos + c.count, 4 * K) - std::min(c.pos, 4 * K);
            EXPECT_EQ(copiedBytes(text, source), model.size() - sharedPart);
        }
    }
}

// A slice edited becomes a chunk of its own: the edit is made, the source's bytes stay, and an undo (the
// range taken out and put back by its chunks) gives the same bytes and lines again.
TEST(LogText, EditsAndUndoOverSlicesLeaveTheSharedChunksAlone) {
    constexpr std::size_t K = LogText::kChunkBytes;
    RandomBytes random(31337, "xy \r\n\n");
    const std::string sourceBytes = random.bytes(6 * K + 10);
    LogText source(sourceBytes);
    // Every other stretch of 1000 bytes, as a filter that hides every other run of entries shows them.
    LogText text;
    std::string model;
    for (std::size_t pos = 0; pos + 1000 <= 6 * K; pos += 2000) {
        text.appendShared(source, pos, 1000, source.sealedSize());
        model += sourceBytes.substr(pos, 1000);
    }
    ASSERT_EQ(copiedBytes(text, source), 0u);
    const LogText before = text.snapshot();
    struct Case {
        std::size_t pos, count;
        std::string_view bytes;
    };
    const Case cases[] = {
        {0, 0, "start\n"},
        {1000, 0, "at a slice's edge"},
        {1500, 10, "in\r\na slice"},
        {999, 2, ""},
        {2500, 3 * K, "across many\n"},
        {model.size() - 1, 1, "end"},
        {K - 3, 6, "chunk edge"},
        {4000, 0, "\n\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << "+" << c.count);
        const LogText taken = text.extract(c.pos, c.count);
        text.replace(c.pos, c.count, c.bytes);
        std::string edited = model;
        edited.replace(c.pos, c.count, c.bytes);
        ASSERT_EQ(text.bytes(), edited);
        ASSERT_EQ(lineStarts(text), expectedLineStarts(edited));
        // Undo: what was there goes back by its chunks.
        LogText back = taken;
        text.replace(c.pos, c.bytes.size(), std::move(back));
        ASSERT_EQ(text.bytes(), model);
        ASSERT_EQ(lineStarts(text), expectedLineStarts(model));
    }
    source.append("the source grows");
    EXPECT_EQ(source.bytes(), sourceBytes + "\r\nthe source grows\r\n");
    EXPECT_EQ(before.bytes(), model);
    EXPECT_EQ(text.bytes(), model);
}

// Copies of bytes that are the source's become slices of it once its chunk is full: the bytes, lines and
// revisions stay; ranges whose bytes differ, or that lie in the chunk appends still write, stay copies.
TEST(LogText, SharingCopiedBytesKeepsBytesLinesAndRevisions) {
    constexpr std::size_t K = LogText::kChunkBytes;
    RandomBytes random(2024, "ab \r\n\n");
    const std::string sourceBytes = random.bytes(3 * K + 50);
    const LogText source(sourceBytes);
    LogText text("typed\r\n");
    text.appendRaw(sourceBytes.substr(100, 2 * K)); // [7, 7 + 2K): the source's [100, 100 + 2K)
    text.appendRaw("different");                    // not the source's
    text.appendRaw(sourceBytes.substr(3 * K, 40));  // in the source's last chunk
    const std::string model = text.bytes();
    const auto revision = text.revision();
    const auto editRevision = text.editRevision();
    const std::vector<LogText::SharedRange> ranges = {
        {7, 100, 1000},             // shared
        {1007, 1100, 2 * K - 1000}, // shared, across the source's chunk edge
        {7 + 2 * K, 0, 9},          // bytes differ
        {7 + 2 * K + 9, 3 * K, 40}, // not sealed yet
    };
    EXPECT_EQ(text.shareWith(source, ranges), 2u);
    EXPECT_EQ(text.bytes(), model);
    EXPECT_EQ(lineStarts(text), expectedLineStarts(model));
    EXPECT_EQ(text.revision(), revision);
    EXPECT_EQ(text.editRevision(), editRevision);
    EXPECT_EQ(copiedBytes(text, source), 7 + 9 + 40u);
    text.append("more");
    EXPECT_EQ(text.bytes(), model + "\r\nmore\r\n");
}

// A search reads a snapshot of a text of slices on another thread while the source goes on growing and
// the text's copies become slices: what it reads stays as it was taken.
TEST(LogText, ASnapshotOfSlicesIsReadWhileTheSourceGrows) {
    LogText source;
    for (int i = 0; i < 20000; ++i)
        source.append("entry " + std::to_string(i));
    LogText shown;
    for (std::size_t pos = 0; pos + 300 < source.sealedSize(); pos += 500)
        shown.appendShared(source, pos, 300, source.sealedSize());
    // The source's growing chunk, copied.
    const std::size_t copiedFrom = shown.size();
    const std::size_t sourceFrom = source.sealedSize();
    shown.appendShared(source, sourceFrom, source.size() - sourceFrom, source.sealedSize());
    const std::size_t copied = shown.size() - copiedFrom;
    const LogText snapshot = shown.snapshot();
    const std::string expected = snapshot.bytes();
    std::string read;
    std::size_t lines = 0;
    std::thread reader([&snapshot, &read, &lines] {
        for (int pass = 0; pass < 20; ++pass) {
            read.clear();
            snapshot.forEachSpan(0, snapshot.size(), [&read](std::string_view span) { read += span; });
            lines = snapshot.lineCount();
        }
    });
    for (int i = 0; i < 5000; ++i) {
        source.append("more " + std::to_string(i));
        if (i % 500 == 0)
            shown.shareWith(source, {{copiedFrom, sourceFrom, copied}});
        if (i % 700 == 0)
            shown.replace(static_cast<std::size_t>(i), 3, "ed\n");
    }
    reader.join();
    EXPECT_EQ(read, expected);
    EXPECT_EQ(static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n')) + 1, lines);
    // The copies of the chunk that filled meanwhile are slices of it now; the edits made theirs.
    EXPECT_LT(copiedBytes(shown, source), copied / 2);
}
