#pragma once

#include "engine/LogView.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

// Length of the well-formed UTF-8 sequence that starts at pos (1 to 4), or 0 when the byte there does
// not start one (a stray continuation byte, an overlong form, a surrogate, a truncated sequence, CP1251
// text). Such bytes are characters of their own, one byte each.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t pos);

// The text of the log view as bytes, exactly as received and typed: nothing is decoded or converted,
// so saving writes back every byte that arrived. Lines are split at LF; a CR before the LF belongs to
// the line break. A line index makes line look-ups cheap at a million lines.
class LogText final : public LogView {
public:
    LogText() = default;
    explicit LogText(std::string_view initialText);

    void append(std::string_view entry) override;
    void appendBatch(const std::vector<std::string>& entries) override;
    void clear() override;

    // Edits by the user. Positions are byte offsets; they are clamped to the text.
    void insert(std::size_t pos, std::string_view bytes);
    void erase(std::size_t pos, std::size_t count);
    void replace(std::size_t pos, std::size_t count, std::string_view bytes);

    std::string_view bytes() const { return m_bytes; }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

    // An empty text has one empty line; a text ending in LF has an empty last line.
    std::size_t lineCount() const { return m_lineStarts.size(); }
    std::size_t lineStart(std::size_t line) const { return m_lineStarts[line]; }
    // End of the line's content: before its LF, and before a CR directly in front of that LF.
    std::size_t lineEnd(std::size_t line) const;
    // End of the line including its break (the start of the next line, or the text's end).
    std::size_t lineBreakEnd(std::size_t line) const;
    std::string_view line(std::size_t line) const;
    std::size_t lineOf(std::size_t pos) const;

    // Character boundaries, where a caret may stand: between UTF-8 sequences, around each byte that is
    // not part of one, at a line's content end and at the next line's start, never between the CR and
    // LF of a line break. charStart() gives the boundary at or before pos (pos clamped to the text).
    std::size_t charStart(std::size_t pos) const;
    bool isCharBoundary(std::size_t pos) const { return pos <= m_bytes.size() && charStart(pos) == pos; }
    // The neighbouring boundaries of a boundary; a line break counts as one character.
    std::size_t nextChar(std::size_t pos) const;
    std::size_t prevChar(std::size_t pos) const;

    // Advances on every change, so a view knows when to redraw.
    std::uint64_t revision() const { return m_revision; }
    // Advances only when bytes already in the text change or go (edits, clear); appends leave it, so
    // whatever a view computed from the old lines stays valid across appends.
    std::uint64_t editRevision() const { return m_editRevision; }

private:
    std::string m_bytes;
    std::vector<std::size_t> m_lineStarts{0};
    std::uint64_t m_revision = 0;
    std::uint64_t m_editRevision = 0;
};

} // namespace vextrel
