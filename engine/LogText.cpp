#include "engine/LogText.h"

#include <algorithm>
#include <cstring>

namespace vextrel {

namespace {
constexpr std::string_view kLineBreak = "\r\n";

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Pushes the start of the line after every LF in bytes[from, to).
void indexLineStarts(std::string_view bytes, std::size_t from, std::size_t to,
                     std::vector<std::size_t>& starts) {
    for (std::size_t i = from; i < to;) {
        const void *lf = std::memchr(bytes.data() + i, '\n', to - i);
        if (!lf)
            break;
        i = static_cast<std::size_t>(static_cast<const char *>(lf) - bytes.data()) + 1;
        starts.push_back(i);
    }
}
} // namespace

std::size_t utf8SequenceLength(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size())
        return 0;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The second byte's range rules out overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() - pos < length)
        return 0;
    if (at(pos + 1) < low || at(pos + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(at(pos + i)))
            return 0;
    return length;
}

LogText::LogText(std::string_view initialText) {
    insert(0, initialText);
    m_editRevision = 0;
}

void LogText::append(std::string_view entry) {
    const std::size_t oldSize = m_bytes.size();
    if (!m_bytes.empty() && m_bytes.back() != '\n')
        m_bytes += kLineBreak;
    m_bytes += entry;
    m_bytes += kLineBreak;
    // Index only the new bytes: appending stays O(entry) however long the log is.
    indexLineStarts(m_bytes, oldSize, m_bytes.size(), m_lineStarts);
    ++m_revision;
}

void LogText::appendBatch(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries)
        append(entry);
}

void LogText::clear() {
    m_bytes.clear();
    m_bytes.shrink_to_fit();
    m_lineStarts.assign(1, 0);
    m_lineStarts.shrink_to_fit();
    ++m_revision;
    ++m_editRevision;
}

void LogText::insert(std::size_t pos, std::string_view bytes) {
    replace(pos, 0, bytes);
}

void LogText::erase(std::size_t pos, std::size_t count) {
    replace(pos, count, {});
}

void LogText::replace(std::size_t pos, std::size_t count, std::string_view bytes) {
    pos = std::min(pos, m_bytes.size());
    count = std::min(count, m_bytes.size() - pos);
    if (count == 0 && bytes.empty())
        return;
    // Line starts depend on LF positions only. Those inside the replaced range go, those of the new
    // bytes come in, and the ones after move by the size difference: no rescan of the rest of a
    // million-line log on every keystroke.
    const auto first = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), pos);
    const auto last = std::upper_bound(first, m_lineStarts.end(), pos + count);
    std::vector<std::size_t> added;
    indexLineStarts(bytes, 0, bytes.size(), added);
    for (std::size_t& start : added)
        start += pos;
    const auto moved = m_lineStarts.insert(m_lineStarts.erase(first, last), added.begin(), added.end()) +
                       static_cast<std::ptrdiff_t>(added.size());
    if (bytes.size() >= count)
        std::for_each(moved, m_lineStarts.end(), [d = bytes.size() - count](std::size_t& s) { s += d; });
    else
        std::for_each(moved, m_lineStarts.end(), [d = count - bytes.size()](std::size_t& s) { s -= d; });

    m_bytes.replace(pos, count, bytes);
    ++m_revision;
    ++m_editRevision;
}

std::size_t LogText::lineEnd(std::size_t line) const {
    std::size_t end = lineBreakEnd(line);
    if (end > m_lineStarts[line] && m_bytes[end - 1] == '\n') {
        --end;
        if (end > m_lineStarts[line] && m_bytes[end - 1] == '\r')
            --end;
    }
    return end;
}

std::size_t LogText::lineBreakEnd(std::size_t line) const {
    return line + 1 < m_lineStarts.size() ? m_lineStarts[line + 1] : m_bytes.size();
}

std::string_view LogText::line(std::size_t line) const {
    const std::size_t start = m_lineStarts[line];
    return std::string_view(m_bytes).substr(start, lineEnd(line) - start);
}

std::size_t LogText::lineOf(std::size_t pos) const {
    // The last line start at or before pos.
    const auto it = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), pos);
    return static_cast<std::size_t>(it - m_lineStarts.begin()) - 1;
}

std::size_t LogText::charStart(std::size_t pos) const {
    if (pos >= m_bytes.size())
        return m_bytes.size();
    const std::size_t line = lineOf(pos);
    const std::size_t start = m_lineStarts[line];
    const std::size_t end = lineEnd(line);
    if (pos >= end)
        return pos == start ? pos : end; // inside the line break: before it
    if (!isContinuation(static_cast<unsigned char>(m_bytes[pos])))
        return pos;
    // A continuation byte belongs to the sequence of a lead byte at most three bytes back, when that
    // sequence is well formed and reaches this far; otherwise it stands alone. A well-formed sequence
    // holds no lead byte after its first, so decoding from the line's start splits the same way.
    for (std::size_t back = 1; back <= 3 && back <= pos - start; ++back) {
        const std::size_t lead = pos - back;
        if (!isContinuation(static_cast<unsigned char>(m_bytes[lead])))
            return utf8SequenceLength(m_bytes, lead) > back ? lead : pos;
    }
    return pos;
}

std::size_t LogText::nextChar(std::size_t pos) const {
    pos = charStart(pos);
    if (pos >= m_bytes.size())
        return m_bytes.size();
    const std::size_t line = lineOf(pos);
    if (pos == lineEnd(line))
        return lineBreakEnd(line);
    return pos + std::max<std::size_t>(1, utf8SequenceLength(m_bytes, pos));
}

std::size_t LogText::prevChar(std::size_t pos) const {
    pos = charStart(pos);
    if (pos == 0)
        return 0;
    const std::size_t line = lineOf(pos);
    if (pos == m_lineStarts[line])
        return lineEnd(line - 1);
    return charStart(pos - 1);
}

} // namespace vextrel
