#include "engine/log/Intake.h"

#include "engine/log/LineComposer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vextrel {

Intake::Intake(const Options& options, LogView& view, Clock clock, TimeFormat timeFormat)
    : m_options(options), m_view(view), m_clock(std::move(clock)), m_timeFormat(std::move(timeFormat)) {
    if (!m_clock)
        m_clock = localTimeOfDay;
}

bool Intake::startMessage(std::uint32_t processId) {
    if (m_options[Option::Stop])
        return false;
    m_messageCount = nextMessageCount(m_messageCount);
    std::string timeText;
    if (m_options[Option::InsrtTime])
        timeText = m_timeFormat.format(m_clock());
    composeHead(m_head, m_options, m_messageCount, processId, timeText);
    return true;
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
    if (!startMessage(origin.processId))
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

void Intake::acceptRun(const LogView::EntryOrigin& origin, std::span<const std::string_view> texts) {
    // Queued behind a message in progress, held while paused, dropped while stopped: one at a time.
    if (m_stream.active || m_options[Option::Suspend] || m_options[Option::Stop] || texts.size() < 2) {
        for (const std::string_view text : texts)
            accept(origin, text);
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
        if (withTime)
            timeText = m_timeFormat.format(m_clock());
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
    m_view.appendComposed(origin,
                          {std::string_view(m_run.data(), used), m_runStarts, m_runLineEnds, separator});
    // The buffer stays for the next run, unless long texts grew it.
    constexpr std::size_t kKeptBytes = 256 * 1024;
    if (m_run.size() > kKeptBytes)
        std::string().swap(m_run);
}

bool Intake::acceptPieces(const LogView::EntryOrigin& origin, std::vector<std::string> pieces) {
    if (m_stream.active) {
        std::string text;
        for (const std::string& piece : pieces)
            text += piece;
        text.resize(std::strlen(text.c_str()));
        m_waiting.push_back({origin, std::move(text)});
        return true;
    }
    if (!startMessage(origin.processId))
        return true;
    std::size_t total = 0;
    for (const std::string& piece : pieces)
        total += piece.size();
    m_stream.active = true;
    m_stream.separator = m_options[Option::Splitter];
    m_stream.pieces = std::move(pieces);
    m_stream.held = m_options[Option::Suspend];
    if (m_stream.held) {
        m_heldEntries.push_back({m_heldLines.size(), origin});
        // Reserved, not touched: the pages fill as the slices come.
        std::string line;
        line.reserve(m_head.size() + total);
        line += m_head;
        m_heldLines.push_back(std::move(line));
    } else {
        m_view.beginEntry(origin);
        m_view.openEntry(m_head);
    }
    return false;
}

bool Intake::continueMessage(std::size_t bytes) {
    if (!m_stream.active)
        return true;
    std::vector<std::string>& pieces = m_stream.pieces;
    while (m_stream.piece < pieces.size() && bytes > 0) {
        std::string& piece = pieces[m_stream.piece];
        std::string_view slice = std::string_view(piece).substr(m_stream.offset, bytes);
        const void *zero = std::memchr(slice.data(), '\0', slice.size());
        if (zero)
            slice = slice.substr(0, static_cast<std::size_t>(static_cast<const char *>(zero) - slice.data()));
        if (m_stream.held)
            m_heldLines.back().append(slice);
        else if (!slice.empty())
            m_view.appendToEntry(slice);
        if (zero) {
            // The text ends at its first zero byte; the rest is not shown.
            m_stream.piece = pieces.size();
            break;
        }
        bytes -= slice.size();
        m_stream.offset += slice.size();
        if (m_stream.offset == piece.size()) {
            // Given back as it goes: the text is never held twice over.
            std::string().swap(piece);
            ++m_stream.piece;
            m_stream.offset = 0;
        }
    }
    if (m_stream.piece < pieces.size())
        return false;
    finishMessage();
    return true;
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

void Intake::abandonMessage() {
    if (!m_stream.active)
        return;
    m_stream.pieces.clear();
    m_stream.piece = 0;
    finishMessage();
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
}

void IntakeSink::takeMessage(std::uint32_t processId, std::string_view text) {
    try {
        m_intake.accept(LogView::EntryOrigin(processId), text);
    } catch (const std::exception& error) {
        m_failed(error);
    }
}

void IntakeSink::takeMessages(std::uint32_t processId, std::span<const std::string_view> texts) {
    try {
        m_intake.acceptRun(LogView::EntryOrigin(processId), texts);
    } catch (const std::exception& error) {
        m_failed(error);
    }
}

bool IntakeSink::takeLongMessage(std::uint32_t processId, std::vector<std::string> pieces) {
    try {
        // A short text is in after the first step: no turn of the loop passes in between.
        return m_intake.acceptPieces(LogView::EntryOrigin(processId), std::move(pieces)) ||
               m_intake.continueMessage();
    } catch (const std::exception& error) {
        m_failed(error);
    }
    return endAfterFailure();
}

bool IntakeSink::continueMessage() {
    try {
        return m_intake.continueMessage();
    } catch (const std::exception& error) {
        m_failed(error);
    }
    return endAfterFailure();
}

bool IntakeSink::endAfterFailure() {
    try {
        m_intake.abandonMessage();
    } catch (const std::exception& error) {
        m_failed(error);
        m_intake.clear();
    }
    return true;
}

} // namespace vextrel
