#pragma once

#include "engine/text/LogText.h"

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Lays out text lines for drawing, a bounded piece at a time, and keeps the pieces that were used in the
// last two frames.
//
// A line of any length (a hex dump of 64 MiB has no break at all) is cut into pieces of about kPieceBytes
// at character boundaries, and each piece is laid out on its own: Qt's line breaking slows down badly on
// a long run without a break, and a layout keeps a copy of its text and position data per character. So
// laying out a screen costs the same on any line, and a line not on screen costs nothing here.
//
// A piece starts a new row, and a line is cut where its own wrapping starts one: each piece ends where
// the last row of a layout of the next kPieceBytes from its start begins, so every row but the line's
// last is as full as the line's wrapping makes it, and the line wraps across its pieces as if it were
// whole. That takes laying out the line from its start once per width, some 100 ns a byte for words. A
// line up to kExactLineBytes is cut so at once; one up to kRefinedLineBytes bit by bit in refineCuts(),
// while it is on screen. Until then, and in a longer line, the rest is cut where the line's start alone
// says, so that any piece there can be found without the ones before it: every kPieceBytes (with a
// fixed-pitch font, pieceBytes(), a whole number of rows of single-byte characters), after a space where
// one is near; such a piece may end on a shorter row. A piece of letters, digits and underscores only (a
// hex dump), in a fixed-pitch font, has nowhere to break and is a whole number of rows: it is cut there
// without a layout, which matters since Qt lays out such runs slowest.
//
// Combining marks cost a layout time that grows with the square of their number on one character (a
// letter with 2,000 acute accents takes 6 ms, with 4,000 20 ms), and a font stacks them above or below
// it, over the rows of other lines. So at most kMarksShown marks in a row are laid out; the rest of such
// a run shows as one escape "+N", N the marks not shown. The marks not shown do not count towards a
// piece's size where its rows are found, up to kMarkRunBytes of them, so that one character's marks
// show on its row and not as rows of counts. That bounds a piece's layout whatever its characters:
// 4 KiB of the costliest text measured (nested bidirectional overrides, mixed scripts) takes 3 to 6 ms.
class LineLayoutCache {
public:
    static constexpr std::size_t kPieceBytes = 4096;
    // The longest line cut where its rows start at once: that takes up to some 8 ms. A longer line (a
    // stream of them would be cut as each arrives at the end) waits for refineCuts().
    static constexpr std::size_t kExactLineBytes = std::size_t{64} << 10;
    // The longest line cut so bit by bit, in up to a second or two of turns; nobody reads the rows of a
    // longer one, and it is cut from its start alone.
    static constexpr std::size_t kRefinedLineBytes = std::size_t{8} << 20;
    // How far back from a piece's nominal end a space is looked for.
    static constexpr std::size_t kSpaceSearchBytes = 256;
    // The most combining marks laid out in a row. Unicode's stream-safe text never has more than 30 in
    // a row; no script needs more than a few on one letter.
    static constexpr int kMarksShown = 30;
    // How far past its nominal end a piece goes to end after a run of marks.
    static constexpr std::size_t kMarkRunBytes = std::size_t{64} << 10;

    struct Piece {
        std::size_t start = 0; // bytes of the text
        std::size_t end = 0;
        QString text;                       // as displayed (DisplayDecoder)
        std::vector<std::uint32_t> offsets; // per UTF-16 unit of text, from start, plus one for its end
        // Units [first, second) of text that stand for something else: escapes of controls and the
        // counts of marks not shown. They are drawn apart from text that reads the same.
        std::vector<std::pair<int, int>> escapes;
        QTextLayout layout;
        qreal height = 0;
        std::uint64_t usedInFrame = 0;

        // The index in text of the character at or after the byte position (clamped to the piece).
        int textIndex(std::size_t pos) const;
        std::size_t position(int textIndex) const {
            return start + offsets[static_cast<std::size_t>(textIndex)];
        }
        int rowCount() const { return std::max(1, layout.lineCount()); }
    };

    explicit LineLayoutCache(const vextrel::LogText& text) : m_text(text) {}

    void setFont(const QFont& font);
    void setWidth(qreal width);
    qreal width() const { return m_width; }
    void clear();
    // Keeps the layouts of the lines an edit did not touch, moved to their new lines and bytes, and
    // drops the others: typing near the start of a long log then costs what it costs at the end.
    void applyEdit(const vextrel::LogText::Edit& edit);

    // The nominal size of a piece for the font and width: kPieceBytes, or with a fixed-pitch font the
    // largest whole number of rows of single-byte characters that fits in it. Pieces cut where their
    // rows start are at most this long.
    std::size_t pieceBytes() const { return m_pieceBytes; }
    std::size_t pieceCount(std::size_t line) const;
    std::size_t pieceStart(std::size_t line, std::size_t piece) const;
    std::size_t pieceOf(std::size_t line, std::size_t pos) const;
    Piece& piece(std::size_t line, std::size_t piece);

    // Whether a line used in this frame or the one before is still being cut where its rows start.
    bool hasCutsToRefine() const;
    // Cuts such lines further until the deadline. Returns the bytes whose pieces changed, an empty range
    // when none did. Piece numbers further on in those lines change too.
    struct Range {
        std::size_t start = 0;
        std::size_t end = 0;
    };
    Range refineCuts(std::chrono::steady_clock::time_point deadline);

    // Forgets the layouts that were not used in this frame nor in the one before.
    void finishFrame();
    std::size_t size() const { return m_pieces.size(); }
    qreal emptyRowHeight() const;

private:
    // A piece by its line and where it starts in the line: a piece keeps its layout while the pieces
    // before it are cut anew.
    struct Key {
        std::size_t line;
        std::size_t offset;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return key.line * 0x9E3779B97F4A7C15ull ^ key.offset; }
    };

    // Where the first pieces of a line start, relative to the line's start, as found by laying it out
    // from there. The rest of the line is cut from its start alone, and the piece between the last of
    // them and the next such cut may be shorter. A line that grew at its end (the entry being received) keeps
    // those that the growth could not move.
    struct RowCuts {
        std::size_t lineStart = 0;
        std::size_t lineEnd = 0;
        std::vector<std::size_t> starts;
        // The rest of the line from the last start is one piece, longer than pieceBytes(): it ends
        // after a run of marks that reaches the line's end.
        bool restIsOnePiece = false;
        std::uint64_t usedInFrame = 0;
    };

    // The pieces of a line: their number and where each starts.
    struct Cuts {
        std::size_t lineStart;
        std::size_t lineEnd;
        const RowCuts *rows;      // null when the whole line is cut from its start alone
        std::size_t exact;        // pieces [0, exact) end where a row starts
        std::size_t tailStart;    // where piece `exact` starts
        std::size_t nominal;      // pieces when cut from the start alone
        std::size_t firstNominal; // the first such cut after tailStart
        std::size_t count;
    };

    Cuts cutsOf(std::size_t line) const;
    std::size_t cutStart(const Cuts& cuts, std::size_t piece) const;
    // The piece holding pos when the line is cut from its start alone.
    std::size_t nominalPieceOf(const Cuts& cuts, std::size_t pos) const;
    const RowCuts& rowCutsOf(std::size_t line, std::size_t lineStart, std::size_t lineEnd) const;
    // Finds the start of the next piece; returns false once the rest is one piece.
    bool cutNext(RowCuts& cuts) const;
    bool isCut(const RowCuts& cuts) const;
    std::size_t boundary(std::size_t lineStart, std::size_t lineEnd, std::size_t piece,
                         std::size_t count) const;
    std::size_t pieceCountOf(std::size_t lineStart, std::size_t lineEnd) const;
    // The end of a layout from start to find the next cut: pieceBytes() of characters that show, and
    // the marks past kMarksShown between them, up to kMarkRunBytes of those.
    std::size_t windowEnd(std::size_t lineStart, std::size_t start, std::size_t lineEnd) const;
    // How many combining marks (up to kMarksShown) come right before pos in its line.
    int marksBefore(std::size_t lineStart, std::size_t pos) const;
    // The piece's text from the decoded units, with `marks` marks in a row before it.
    void showMarksOf(Piece& piece, std::size_t units, int marks) const;
    void layOut(Piece& piece, std::size_t lineStart) const;
    void measurePieceBytes();

    const vextrel::LogText& m_text;
    QFont m_font;
    qreal m_width = 1;
    std::size_t m_pieceBytes = kPieceBytes;
    bool m_pieceIsWholeRows = false; // pieceBytes() is a whole number of rows of single-byte characters
    std::unordered_map<Key, std::unique_ptr<Piece>, KeyHash> m_pieces;
    mutable std::unordered_map<std::size_t, RowCuts> m_rowCuts; // by line
    std::size_t hideColourSequences(std::string_view bytes, std::size_t units) const;
    // What a piece decodes to before its marks are counted; kept between layouts.
    mutable std::u16string m_decoded;
    mutable std::vector<std::uint32_t> m_decodedOffsets;
    std::uint64_t m_frame = 1;
};
