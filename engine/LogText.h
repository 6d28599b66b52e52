#pragma once

#include "LogView.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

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

    // Advances on every change, so a view knows when to redraw.
    std::uint64_t revision() const { return m_revision; }

private:
    void reindexFrom(std::size_t line);

    std::string m_bytes;
    std::vector<std::size_t> m_lineStarts{0};
    std::uint64_t m_revision = 0;
};

} // namespace vextrel
