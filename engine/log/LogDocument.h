#pragma once

#include "engine/log/EntryLog.h"
#include "engine/log/ProcessInfo.h"
#include "engine/log/UndoHistory.h"
#include "engine/text/LogText.h"

#include <string_view>
#include <vector>

namespace vextrel {

// The log: its text, its entries with their senders, the filter over them and what happens to the
// log's memory after a Clear. The main window holds one; the view draws shownText() and owns no text,
// the find bar searches it, and the intake fills it through entries().
//
// shownText() is one object for the document's life: without a filter it is the whole text; with one
// it holds the entries the filter shows, and the whole text is kept aside (EntryLog says how).
class LogDocument final : private LogDisplay {
public:
    // Hears of what happened to the shown text, in the order the observers were added.
    class Observer {
    public:
        // Bytes were added at the end: show them at the next frame.
        virtual void textAppended() {}
        // The shown text was exchanged for another one (a filter began, ended or was rebuilt).
        virtual void textReplaced() {}
        // The log was emptied.
        virtual void textCleared() {}
        // The user edited the shown text.
        virtual void textEdited() {}
        // Messages' entries began (one, or a run of them), shown or not.
        virtual void entryAdded() {}

    protected:
        ~Observer() = default;
    };

    explicit LogDocument(std::string_view initialText = {}, ProcessTable processes = ProcessTable());
    LogDocument(const LogDocument&) = delete;
    LogDocument& operator=(const LogDocument&) = delete;

    void addObserver(Observer& observer) { m_observers.push_back(&observer); }
    void removeObserver(Observer& observer);

    LogText& shownText() { return m_shown; }
    const LogText& shownText() const { return m_shown; }
    // Every byte of the log, shown or not: what Save writes.
    const LogText& wholeText() const { return m_entries.wholeText(); }

    // The entries and their filter; what the intake appends to.
    EntryLog& entries() { return m_entries; }
    const EntryLog& entries() const { return m_entries; }

    // The user's edits of the shown text, to undo and redo while no filter is on.
    UndoHistory& history() { return m_history; }

    // Empties the log and its history. The memory it held stays for the next log until
    // releaseSpareMemory().
    void clear() { m_entries.clear(); }
    // The log becomes an opened file's (EntryLog::replaceLog keeps what came from `keptFrom` on after it);
    // the edit history goes, as at a Clear. Observers hear textReplaced().
    void replaceLog(OpenedLog&& log, std::size_t keptFrom) {
        m_history.clear();
        m_entries.replaceLog(std::move(log), keptFrom);
    }
    // Gives back what the log has not taken again since a Clear.
    void releaseSpareMemory() { m_entries.releaseSpareMemory(); }

private:
    LogText& displayText() override { return m_shown; }
    void displayAppended() override;
    void displayReplaced() override;
    void displayCleared() override;
    void displayEdited() override;
    void entryAdded() override;

    std::vector<Observer *> m_observers;
    LogText m_shown; // declared before the entries, which observe its edits
    EntryLog m_entries;
    UndoHistory m_history;
};

} // namespace vextrel
