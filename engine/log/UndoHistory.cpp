/*
 * Records each edit just before it happens and swaps bytes with the text to undo or redo it.
 * aboutToReplace() must run while the text still holds the old bytes, because it extracts them
 * from there. m_done divides the steps: those below it can be undone, those from it on redone, and
 * both go through exchange().
 */
#include "engine/log/UndoHistory.h"

#include "engine/log/EntryLog.h"

#include <algorithm>
#include <utility>

namespace vextrel {

namespace {

// One typed character: a UTF-8 sequence with no line break in it.
bool isOneCharacter(std::string_view bytes) {
    // A single byte passes without a UTF-8 check, as long as it is not a line break.
    return !bytes.empty() && bytes.size() <= 4 && bytes.find_first_of("\r\n") == std::string_view::npos &&
           (bytes.size() == 1 || utf8SequenceLength(bytes, 0) == bytes.size());
}

} // namespace

UndoHistory::UndoHistory(LogText& text, EntryLog& entries, std::function<bool()> editable)
    : m_text(text), m_entries(entries), m_editable(std::move(editable)) {}

void UndoHistory::aboutToReplace(std::size_t pos, std::size_t count, std::string_view bytes) {
    // The position is clamped first, so that the subtraction below cannot wrap around.
    pos = std::min(pos, m_text.size());
    count = std::min(count, m_text.size() - pos);
    if (count == 0 && bytes.empty())
        return;
    m_steps.resize(m_done); // what was undone cannot be redone after a new edit
    EntryIndex::Taken entries = m_entries.entries().entriesWithin(pos, count);
    // A removal in which an entry began gets a step of its own, because the merges below join only
    // text and would lose that entry.
    if (m_merging && !m_steps.empty() && entries.offsets.empty()) {
        Step& last = m_steps.back();
        if (last.kind == Step::Kind::Typing && count == 0 && isOneCharacter(bytes) &&
            pos == last.pos + last.size) {
            // Only the length grows: a step at 10 of size 3 takes a character typed at 13. The
            // typed bytes stay in the text until exchange() extracts them.
            last.size += bytes.size();
            return;
        }
        if (last.kind == Step::Kind::Deleting && last.entries.offsets.empty() && bytes.empty() &&
            count <= 4) {
            // After a deletion at 8, removing one byte at 7 ends where the last began, so its byte
            // goes in front and the step moves to 7.
            if (pos + count == last.pos) { // Backspace again
                LogText removed = m_text.extract(pos, count);
                removed.appendText(std::move(last.other));
                last.other = std::move(removed);
                last.pos = pos;
                return;
            }
            if (pos == last.pos) { // Delete again
                last.other.appendText(m_text.extract(pos, count));
                return;
            }
        }
    }
    Step step;
    step.pos = pos;
    step.size = bytes.size();
    step.other = m_text.extract(pos, count);
    step.entries = std::move(entries);
    // Typing over a selection is Other, so the next character starts a new step. Four bytes is the
    // longest UTF-8 character.
    step.kind = count == 0 && isOneCharacter(bytes) ? Step::Kind::Typing
                : bytes.empty() && count <= 4       ? Step::Kind::Deleting
                                                    : Step::Kind::Other;
    m_steps.push_back(std::move(step));
    if (m_steps.size() > kSteps)
        m_steps.pop_front();
    // Set after the oldest step may have been dropped, so that it matches the deque.
    m_done = m_steps.size();
    m_merging = true;
}

std::size_t UndoHistory::exchange(Step& step) {
    // The next edit must start a step of its own rather than grow one that was just swapped.
    m_merging = false;
    LogText now = m_text.extract(step.pos, step.size);
    EntryIndex::Taken nowEntries = m_entries.entries().entriesWithin(step.pos, step.size);
    // Read before the move below empties its source. The current bytes and entries are likewise
    // taken out before replace() overwrites them.
    const std::size_t size = step.other.size();
    m_text.replace(step.pos, step.size, std::move(step.other));
    m_entries.restoreEntries(step.pos, size, step.entries);
    step.other = std::move(now);
    step.entries = std::move(nowEntries);
    step.size = size;
    return step.pos + size;
}

std::optional<std::size_t> UndoHistory::undo() {
    if (!canUndo() || !m_editable())
        return std::nullopt;
    // With m_done at 3, undo swaps step 2 and leaves 2; redo then swaps step 2 again and returns
    // to 3.
    return exchange(m_steps[--m_done]);
}

std::optional<std::size_t> UndoHistory::redo() {
    if (!canRedo() || !m_editable())
        return std::nullopt;
    return exchange(m_steps[m_done++]);
}

void UndoHistory::clear() {
    m_steps.clear();
    m_done = 0;
    m_merging = false;
}

} // namespace vextrel
