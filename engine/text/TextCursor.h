#pragma once

#include "engine/text/DisplayDecoder.h"
#include "engine/text/LogText.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vextrel {

// Where the edits a cursor makes are kept, so that they can be undone and redone.
class EditHistory {
public:
    // The cursor is about to replace [pos, pos + count) of the text with `bytes`.
    virtual void aboutToReplace(std::size_t pos, std::size_t count, std::string_view bytes) = 0;
    // Undoes (redoes) the latest step: where the caret goes after it, or nothing when there is none.
    virtual std::optional<std::size_t> undo() = 0;
    virtual std::optional<std::size_t> redo() = 0;

protected:
    ~EditHistory() = default;
};

// Caret and selection over a LogText, and the edits a user makes through them, with no widget: what a
// key does to the text is decided here and tested by calls; the view only maps keys to these commands
// and does the moves that depend on how lines are drawn (up and down a wrapped row, Home and End of a
// row, a page).
//
// Positions are byte offsets on character boundaries; nothing is selected when caret and anchor meet.
class TextCursor {
public:
    using Classifier = CharClass (*)(char32_t);

    explicit TextCursor(LogText& text, Classifier classify = defaultCharClass);

    std::size_t position() const { return m_position; }
    std::size_t anchor() const { return m_anchor; }
    bool hasSelection() const { return m_position != m_anchor; }
    std::size_t selectionStart() const { return std::min(m_position, m_anchor); }
    std::size_t selectionEnd() const { return std::max(m_position, m_anchor); }

    // Puts the caret on the boundary at or before pos; without keepAnchor the selection goes.
    void setPosition(std::size_t pos, bool keepAnchor = false);
    void select(std::size_t anchor, std::size_t position);
    // Puts caret and anchor back on boundaries after the text changed underneath (a clear, an edit
    // made elsewhere).
    void clampToText();

    // A step over one character; a line break is one. Without keepAnchor a selection collapses to its
    // end in the direction of the move instead.
    void moveChar(bool forward, bool keepAnchor);
    // To the next word's start, or the start of this or the previous word; stops at line ends.
    void moveWord(bool forward, bool keepAnchor);
    // Up or down by text lines, keeping the character column where the line is long enough.
    void moveLine(long lines, bool keepAnchor);
    void moveToLineStart(bool keepAnchor);
    void moveToLineEnd(bool keepAnchor);
    void moveToStart(bool keepAnchor) { setPosition(0, keepAnchor); }
    void moveToEnd(bool keepAnchor) { setPosition(m_text.size(), keepAnchor); }
    void selectAll() { select(0, m_text.size()); }
    // Selects the word (or the run of spaces, or the one other character) at pos.
    void selectWordAt(std::size_t pos);

    // The boundary a word move from pos ends at.
    std::size_t wordBoundary(std::size_t pos, bool forward) const;

    std::string selectedBytes() const;

    // Replaces the selection (or inserts at the caret) with the bytes, as typing does; the caret ends
    // after them.
    void insert(std::string_view bytes);
    // Typed or pasted text from elsewhere (UTF-8): its line breaks, of whichever convention, become
    // CR LF, the log's own.
    void insertText(std::string_view utf8) { insert(withCrLfBreaks(utf8)); }
    // Deletes the selection, or else the character (or the word part) before or after the caret.
    void deleteChar(bool forward, bool wholeWord = false);

    // Every edit made through insert() and deleteChar() goes into the history first; none without one.
    void setHistory(EditHistory *history) { m_history = history; }
    // The history's latest step undone (redone), the caret where it says; false when there was none.
    bool undo();
    bool redo();

    static std::string withCrLfBreaks(std::string_view text);

private:
    LogText& m_text;
    Classifier m_classify;
    EditHistory *m_history = nullptr;
    std::size_t m_position = 0;
    std::size_t m_anchor = 0;
};

} // namespace vextrel
