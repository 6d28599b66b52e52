#include "engine/log/LogFileRecorder.h"

#include <algorithm>
#include <utility>

namespace vextrel {

LogFileRecorder::LogFileRecorder(LogDocument& document, LogFileWriter& writer, std::size_t from,
                                 std::function<void()> wantHandOver)
    : m_document(document), m_writer(writer), m_wantHandOver(std::move(wantHandOver)),
      m_from(std::min(from, document.wholeText().size())) {
    m_document.addObserver(*this);
}

LogFileRecorder::~LogFileRecorder() {
    m_document.removeObserver(*this);
}

void LogFileRecorder::want() {
    const std::size_t size = m_document.wholeText().size();
    if (size >= m_from + kPromptBytes)
        handOver();
    else if (m_wantHandOver)
        m_wantHandOver();
}

void LogFileRecorder::hand(std::size_t from, std::size_t to) {
    if (from >= to)
        return;
    std::size_t base = 0;
    LogText part = m_document.wholeText().snapshot(from, to, base);
    m_writer.write(std::move(part), from - base, to - base);
}

void LogFileRecorder::handOver() {
    const std::size_t size = m_document.wholeText().size();
    hand(m_from, size);
    m_from = size;
    m_writer.collect();
}

void LogFileRecorder::skipToEnd() {
    m_from = m_document.wholeText().size();
}

void LogFileRecorder::textEdited() {
    // Bytes appended before the edit and not handed over yet are [m_from, sizeBefore) of the text before
    // it. What of them the edit left goes now, at its place after the edit; what the edit typed does not.
    const LogText& text = m_document.wholeText();
    const LogText::Edit& edit = text.lastEdit();
    const std::size_t sizeBefore = text.size() + edit.removed - edit.inserted;
    if (m_from < sizeBefore) {
        hand(m_from, std::min(sizeBefore, edit.pos));
        const std::size_t after = std::max(m_from, edit.pos + edit.removed);
        if (after < sizeBefore)
            hand(after - edit.removed + edit.inserted, sizeBefore - edit.removed + edit.inserted);
    }
    m_from = text.size();
}

} // namespace vextrel
