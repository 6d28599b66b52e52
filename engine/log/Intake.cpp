#include "engine/log/Intake.h"

#include "engine/log/LineComposer.h"
#include "engine/memory/LogMemory.h"

#include <algorithm>
#include <utility>

namespace vextrel {

Intake::Intake(const Options& options, LogView& view, Clock clock, TimeFormat timeFormat)
    : m_options(options), m_view(view), m_clock(std::move(clock)), m_timeFormat(std::move(timeFormat)) {
    if (!m_clock)
        m_clock = localTimeOfDay;
}

bool Intake::startMessage(const LogView::EntryOrigin& origin) {
    if (m_options[Option::Stop])
        return false;
    m_messageCount = nextMessageCount(m_messageCount);
    const bool withTime = showsTime(m_options);
    const bool withDelta = m_options[Option::TimeDelta];
    std::string timeText;
    std::string delta;
    if (withTime || withDelta) {
        const TimeOfDay time = headTime(m_options, m_clock(), origin);
        if (withTime)
            timeText = headTimeText(m_options, m_timeFormat, time);
        if (withDelta)
            delta = deltaText(sincePrevious(time));
        m_previousTime = time;
    }
    composeHeadFrom(m_head, m_options, m_messageCount, origin, timeText, delta);
    return true;
}

std::int64_t Intake::sincePrevious(const TimeOfDay& time) const {
    if (!m_previousTime)
        return 0;
    // Times of day: a step back of more than half a day is a step over midnight.
    constexpr std::int64_t kDay = 86'400'000'000;
    std::int64_t delta = time.sinceMidnight() - m_previousTime->sinceMidnight();
    if (delta < -kDay / 2)
        delta += kDay;
    return delta;
}

void Intake::accept(const LogMessage& message) {
    accept(LogView::EntryOrigin(message.processId, message.severity, message.structuredData), message.text);
}

void Intake::accept(const LogView::EntryOrigin& origin, std::string_view text) {
    if (m_stream.active) {
        // Behind the message in progress, in the order they came.
        m_waiting.push_back({origin, std::string(text)});
        return;
    }
    if (!startMessage(origin))
        return;
    const bool separator = m_options[Option::Splitter];
    if (m_options[Option::Suspend]) {
        m_heldEntries.push_back({m_heldLines.size(), origin});
        std::string line;
        line.reserve(m_head.size() + text.size());
        line.append(m_head).append(text);
        m_heldLines.push_back(std::move(line));
        if (separator)
            m_heldLines.emplace_back(SeparatorLine);
    } else {
        m_view.beginEntry(origin);
        m_view.appendParts(m_head, text);
        if (separator)
            m_view.append(SeparatorLine);
    }
}

const LogView::EntryOrigin& Intake::originOf(const LogView::EntryOrigin& origin, const MessageBatch& messages,
                                             std::size_t i) {
    if (!messages.carriesFields())
        return origin;
    const MessageFields *fields = messages.fields[i];
    if (!fields) {
        m_messageOrigin.fields.reset();
    } else if (m_messageOrigin.fields) {
        *m_messageOrigin.fields = *fields;
    } else {
        m_messageOrigin.fields = *fields;
    }
    m_messageOrigin.processId = origin.processId;
    m_messageOrigin.severity = origin.severity;
    m_messageOrigin.structuredData = origin.structuredData;
    m_messageOrigin.connection = origin.connection;
    return m_messageOrigin;
}

void Intake::acceptRun(const LogView::EntryOrigin& origin, const MessageBatch& messages) {
    const std::span<const std::string_view> texts = messages.texts;
    // Queued behind a message in progress, held while paused, dropped while stopped: one at a time.
    // So are heads composed from each message's origin.
    if (m_stream.active || m_options[Option::Suspend] || m_options[Option::Stop] || texts.size() < 2 ||
        composesFromOrigin(m_options)) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            accept(originOf(origin, messages, i), texts[i]);
        return;
    }
    const bool separator = m_options[Option::Splitter];
    const bool withTime = m_options[Option::InsrtTime];
    const HeadComposer head(m_options, origin.processId);
    m_runStarts.clear();
    m_runLineEnds.clear();
    std::size_t used = 0;
    std::string timeText;
    CountText count(m_messageCount);
    for (const std::string_view text : texts) {
        count.advance();
        m_messageCount = count.value();
        if (withTime) {
            const TimeOfDay time = m_clock();
            timeText = m_timeFormat.format(time);
            m_previousTime = time;
        }
        // m_run only grows: its bytes past `used` are written before they are read.
        const std::size_t need = used + HeadComposer::maxEntryBytes(timeText.size(), text.size(), separator);
        if (m_run.size() < need)
            m_run.resize(std::max(need, 2 * m_run.size()));
        char *const begin = m_run.data();
        char *textEnd = nullptr;
        const char *const end = head.composeEntryAt(begin + used, count, timeText, text, separator, textEnd);
        m_runStarts.push_back(used);
        m_runLineEnds.push_back(static_cast<std::size_t>(textEnd - begin));
        used = static_cast<std::size_t>(end - begin);
    }
    m_view.appendComposed(origin, {std::string_view(m_run.data(), used), m_runStarts, m_runLineEnds,
                                   separator, messages.fields});
    // The buffer stays for the next run, unless long texts grew it.
    constexpr std::size_t kKeptBytes = 256 * 1024;
    if (m_run.size() > kKeptBytes)
        std::string().swap(m_run);
}

bool Intake::openMessage(const LogView::EntryOrigin& origin, std::size_t length) {
    closeMessage();
    if (!startMessage(origin))
        return false;
    m_stream.active = true;
    m_stream.separator = m_options[Option::Splitter];
    m_stream.held = m_options[Option::Suspend];
    if (m_stream.held) {
        m_heldEntries.push_back({m_heldLines.size(), origin});
        // Reserved, not touched: the pages fill as the slices come.
        std::string line;
        line.reserve(m_head.size() + length);
        line += m_head;
        m_heldLines.push_back(std::move(line));
    } else {
        m_view.beginEntry(origin);
        m_view.openEntry(m_head);
    }
    return true;
}

void Intake::extendMessage(std::string_view text) {
    if (!m_stream.active)
        return;
    if (m_stream.held)
        m_heldLines.back().append(text);
    else if (!text.empty())
        m_view.appendToEntry(text);
}

void Intake::closeMessage() {
    if (m_stream.active)
        finishMessage();
}

void Intake::finishMessage() {
    const Stream stream = std::exchange(m_stream, Stream{});
    if (stream.held) {
        if (stream.separator)
            m_heldLines.emplace_back(SeparatorLine);
    } else {
        m_view.closeEntry();
        if (stream.separator)
            m_view.append(SeparatorLine);
    }
    // A pause released meanwhile, then what came meanwhile.
    pauseChanged();
    std::vector<Waiting> waiting;
    waiting.swap(m_waiting);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        accept(waiting[i].origin, waiting[i].text);
        if (m_stream.active) {
            // Cannot happen (accept takes short texts whole), but keep the order if it ever does.
            for (++i; i < waiting.size(); ++i)
                m_waiting.push_back(std::move(waiting[i]));
        }
    }
}

void Intake::pauseChanged() {
    // A line still going into the held ones is released with them once it is in.
    if (m_options[Option::Suspend] || m_heldLines.empty() || m_stream.active)
        return;
    m_view.appendEntries(m_heldLines, m_heldEntries);
    // Give the memory back: a long pause may have held many lines.
    std::vector<std::string>().swap(m_heldLines);
    std::vector<LogView::EntryStart>().swap(m_heldEntries);
}

void Intake::clear() {
    if (m_stream.active && !m_stream.held)
        m_view.abandonEntry();
    m_stream = Stream{};
    std::vector<Waiting>().swap(m_waiting);
    m_view.clear();
    std::vector<std::string>().swap(m_heldLines);
    std::vector<LogView::EntryStart>().swap(m_heldEntries);
    m_messageCount = 0;
    m_previousTime.reset();
}

// With the spool full and the reserve in memory used up, what comes is dropped here, counted, rather than
// taken into memory without bound; the senders go on as before.
bool IntakeSink::dropped(std::size_t messages, std::uint64_t bytes) {
    if (m_intake.isStopped() || LogMemory::instance().acceptsMessages())
        return false;
    LogMemory::instance().countDropped(messages, bytes);
    return true;
}

void IntakeSink::takeMessages(const LogView::EntryOrigin& origin, const MessageBatch& messages) {
    std::uint64_t bytes = 0;
    for (const std::string_view text : messages.texts)
        bytes += text.size();
    if (dropped(messages.size(), bytes))
        return;
    try {
        m_intake.acceptRun(origin, messages);
    } catch (const std::exception& error) {
        m_failed(error);
    }
}

bool IntakeSink::openMessage(const LogView::EntryOrigin& origin, std::size_t length) {
    if (dropped(1, length)) {
        m_intake.closeMessage();
        return false;
    }
    try {
        return m_intake.openMessage(origin, length);
    } catch (const std::exception& error) {
        m_failed(error);
    }
    endAfterFailure();
    return false;
}

void IntakeSink::extendMessage(std::string_view text) {
    // A message taken in ends with what of it fits.
    if (m_intake.isMidMessage() && dropped(0, text.size()))
        return;
    try {
        m_intake.extendMessage(text);
    } catch (const std::exception& error) {
        m_failed(error);
        endAfterFailure();
    }
}

void IntakeSink::closeMessage() {
    try {
        m_intake.closeMessage();
    } catch (const std::exception& error) {
        m_failed(error);
        endAfterFailure();
    }
}

void IntakeSink::endAfterFailure() {
    try {
        m_intake.closeMessage();
    } catch (const std::exception& error) {
        m_failed(error);
        m_intake.clear();
    }
}

} // namespace vextrel
