#pragma once

#include "engine/log/EntryIndex.h"
#include "engine/text/LogText.h"
#include "engine/text/TextCursor.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

namespace vextrel {

class EntryLog;

// The user's edits of the log, to undo and redo, several steps deep. A step keeps the bytes its range
// does not hold now (what the edit replaced, or, once undone, what it had put there) as a text that
// shares the log's chunks (LogText::extract): a step that replaced the whole log costs the two chunks at
// its edges, and undoing it puts the log's own chunks back. Undoing and redoing are the same exchange.
//
// Messages only ever go after the text, never into it, so a step's place stays right however many
// arrive after it: undoing puts back what the user changed and leaves them where they arrived. Typing
// at one place, and deleting one character after another, merge into one step, as in editors. Clear is
// not an edit: it empties the history. The entries that began in what a step takes away (their
// senders, for the tooltip and the process filters) come back with it.
class UndoHistory final : public EditHistory {
public:
    static constexpr std::size_t kSteps = 100;

    // `editable` says whether the text may be changed now (not while a filter shows a part of the log).
    UndoHistory(LogText& text, EntryLog& entries, std::function<bool()> editable);

    void aboutToReplace(std::size_t pos, std::size_t count, std::string_view bytes) override;
    std::optional<std::size_t> undo() override;
    std::optional<std::size_t> redo() override;

    bool canUndo() const { return m_done > 0; }
    bool canRedo() const { return m_done < m_steps.size(); }
    // Forgets every step.
    void clear();

private:
    struct Step {
        std::size_t pos = 0;
        std::size_t size = 0;      // of what [pos, pos + size) holds now
        LogText other;             // what it held on the other side of the step
        EntryIndex::Taken entries; // the entries that began in `other`
        enum class Kind { Other, Typing, Deleting } kind = Kind::Other;
    };

    // Puts the step's other bytes in place of what its range holds now; the caret's place after them.
    std::size_t exchange(Step& step);

    LogText& m_text;
    EntryLog& m_entries;
    std::function<bool()> m_editable;
    std::deque<Step> m_steps;
    std::size_t m_done = 0; // steps [0, m_done) are in the text
    bool m_merging = false;
};

} // namespace vextrel
