/*
 * Relays what the entry log reports through LogDisplay to the observers, by direct calls in the
 * order they were added, so none may be added or removed during a notification.
 */
#include "engine/log/LogDocument.h"

#include <algorithm>
#include <utility>

namespace vextrel {

LogDocument::LogDocument(std::string_view initialText, ProcessTable processes)
    : m_shown(initialText), m_entries(*this, std::move(processes)),
      m_history(m_shown, m_entries, [this] { return !m_entries.isFiltered(); }) {}

// Drops every registration of this observer and keeps the others' order; one that was never added
// changes nothing.
void LogDocument::removeObserver(Observer& observer) {
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), &observer), m_observers.end());
}

void LogDocument::displayAppended() {
    for (Observer *observer : m_observers)
        observer->textAppended();
}

void LogDocument::displayReplaced() {
    for (Observer *observer : m_observers)
        observer->textReplaced();
}

void LogDocument::displayCleared() {
    // Text and history are emptied before the observers are called, so those reading shownText()
    // find it already empty.
    m_shown.clear();
    m_history.clear();
    for (Observer *observer : m_observers)
        observer->textCleared();
}

void LogDocument::displayEdited() {
    for (Observer *observer : m_observers)
        observer->textEdited();
}

void LogDocument::entryAdded() {
    for (Observer *observer : m_observers)
        observer->entryAdded();
}

} // namespace vextrel
