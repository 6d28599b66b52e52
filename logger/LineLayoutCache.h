#pragma once

#include "engine/LogText.h"

#include <QFont>
#include <QString>
#include <QTextLayout>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// Lays out text lines for drawing, a bounded piece at a time, and keeps the pieces that were used in the
// last two frames.
//
// A line of any length (a hex dump of 64 MiB has no break at all) is cut into pieces of about kPieceBytes
// at character boundaries, and each piece is laid out on its own: Qt's line breaking slows down badly on
// a long run without a break, and a layout keeps a copy of its text and position data per character. So
// laying out a screen costs the same on any line, and a line not on screen costs nothing here.
//
// A piece starts a new row. Up to kExactLineBytes, a line is cut where its own wrapping starts a row:
// each piece ends where the last row of a layout of the next kPieceBytes from its start begins, so every
// row but the line's last is as full as the line's wrapping makes it, and the line wraps across its pieces
// as if it were whole. That takes laying out the whole line once per width, some 100 ns a byte, which is
// why longer lines are cut from their start alone instead, so that any piece can be found without the
// ones before it: after a space where one is near, and with a fixed-pitch font a whole number of rows of
// single-byte characters long (pieceBytes()). A run of letters, digits and underscores (a hex dump) has
// nowhere to break and then wraps exactly as if whole, so a line of nothing else is cut that way at any
// length; Qt lays such runs out slowest. Elsewhere, a piece cut after a space, or holding wider
// characters, ends on a shorter row.
class LineLayoutCache {
public:
    static constexpr std::size_t kPieceBytes = 4096;
    // The longest line cut where its rows start: laying it out whole takes some tens of milliseconds.
    static constexpr std::size_t kExactLineBytes = std::size_t{256} << 10;
    // How far back from a piece's nominal end a space is looked for.
    static constexpr std::size_t kSpaceSearchBytes = 256;

    struct Piece {
        std::size_t start = 0; // bytes of the text
        std::size_t end = 0;
        QString text;                       // as displayed (DisplayDecoder)
        std::vector<std::uint32_t> offsets; // per UTF-16 unit of text, from start, plus one for its end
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
    // largest whole number of rows of single-byte characters that fits in it. Pieces of lines up to
    // kExactLineBytes are at most this long.
    std::size_t pieceBytes() const { return m_pieceBytes; }
    std::size_t pieceCount(std::size_t line) const;
    std::size_t pieceStart(std::size_t line, std::size_t piece) const;
    std::size_t pieceOf(std::size_t line, std::size_t pos) const;
    Piece& piece(std::size_t line, std::size_t piece);

    // Forgets the layouts that were not used in this frame nor in the one before.
    void finishFrame();
    std::size_t size() const { return m_pieces.size(); }
    qreal emptyRowHeight() const;

private:
    struct Key {
        std::size_t line;
        std::size_t piece;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return key.line * 0x9E3779B97F4A7C15ull ^ key.piece; }
    };

    // Where the pieces of a line up to kExactLineBytes start, relative to the line's start. A line that
    // grew at its end (the entry being received) keeps those that the growth could not move.
    struct RowCuts {
        std::size_t lineStart = 0;
        std::size_t lineEnd = 0; // of the bytes looked at so far
        std::vector<std::size_t> starts;
        // Letters, digits and '_' only, with a fixed-pitch font: cut from the start alone.
        bool unbroken = false;
        std::uint64_t usedInFrame = 0;
    };

    // The pieces of a line: their number and where each starts, whichever way the line is cut.
    struct Cuts {
        std::size_t lineStart;
        std::size_t lineEnd;
        const RowCuts *rows; // null when the line is cut from its start alone
        std::size_t count;
    };

    Cuts cutsOf(std::size_t line) const;
    std::size_t cutStart(const Cuts& cuts, std::size_t piece) const;
    const RowCuts& rowCutsOf(std::size_t line, std::size_t lineStart, std::size_t lineEnd) const;
    std::size_t boundary(std::size_t lineStart, std::size_t lineEnd, std::size_t piece,
                         std::size_t count) const;
    std::size_t pieceCountOf(std::size_t lineStart, std::size_t lineEnd) const;
    void layOut(Piece& piece) const;
    void measurePieceBytes();

    const vextrel::LogText& m_text;
    QFont m_font;
    qreal m_width = 1;
    std::size_t m_pieceBytes = kPieceBytes;
    bool m_pieceIsWholeRows = false; // pieceBytes() is a whole number of rows of single-byte characters
    std::unordered_map<Key, std::unique_ptr<Piece>, KeyHash> m_pieces;
    mutable std::unordered_map<std::size_t, RowCuts> m_rowCuts; // by line
    std::uint64_t m_frame = 1;
};
