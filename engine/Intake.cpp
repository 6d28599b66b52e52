/*
 * Turns each received message into a numbered log line and routes it by the option flags: straight
 * to the view, or into two buffers while Suspend is on. m_heldLines keeps the lines and
 * separators, m_heldEntries the index where each message starts among them, so both are handed
 * over and emptied together. Counting goes on during a pause, so held lines already carry their
 * final number and time.
 */
#include "engine/Intake.h"

#include "engine/LineComposer.h"

#include <utility>

namespace vextrel {

Intake::Intake(const Options& options, LogView& view, Clock clock, TimeFormat timeFormat)
    : m_options(options), m_view(view), m_clock(std::move(clock)), m_timeFormat(std::move(timeFormat)) {
    if (!m_clock)
        m_clock = localTimeOfDay;
}

void Intake::accept(const LogMessage& message) {
    if (m_options[Option::Stop])
        return;

    m_messageCount = nextMessageCount(m_messageCount);

    std::string timeText;
    if (m_options[Option::InsrtTime])
        timeText = m_timeFormat.format(m_clock());
    std::string line = composeLine(m_options, m_messageCount, message.processId, message.text, timeText);

    const bool separator = m_options[Option::Splitter];
    if (m_options[Option::Suspend]) {
        // The index is taken before the line is pushed: with separators on, the second held
        // message starts at 2.
        m_heldEntries.push_back(
            {m_heldLines.size(), {message.processId, message.severity, message.structuredData}});
        m_heldLines.push_back(std::move(line));
        if (separator)
            m_heldLines.emplace_back(SeparatorLine);
    } else {
        m_view.beginEntry({message.processId, message.severity, message.structuredData});
        m_view.append(line);
        if (separator)
            m_view.append(SeparatorLine);
    }
}

void Intake::pauseChanged() {
    if (m_options[Option::Suspend] || m_heldLines.empty())
        return;
    m_view.appendEntries(m_heldLines, m_heldEntries);
    // Give the memory back: a long pause may have held many lines.
    std::vector<std::string>().swap(m_heldLines);
    std::vector<LogView::EntryStart>().swap(m_heldEntries);
}

void Intake::clear() {
    m_view.clear();
    std::vector<std::string>().swap(m_heldLines);
    std::vector<LogView::EntryStart>().swap(m_heldEntries);
    m_messageCount = 0;
}

} // namespace vextrel
