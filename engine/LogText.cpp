#include "LogText.h"

#include <algorithm>
#include <cstring>

namespace vextrel {

namespace {
constexpr std::string_view kLineBreak = "\r\n";
}

LogText::LogText(std::string_view initialText) {
    insert(0, initialText);
}

void LogText::append(std::string_view entry) {
    const std::size_t oldSize = m_bytes.size();
    if (!m_bytes.empty() && m_bytes.back() != '\n')
        m_bytes += kLineBreak;
    m_bytes += entry;
    m_bytes += kLineBreak;
    // Index only the new bytes: appending stays O(entry) however long the log is.
    for (std::size_t i = oldSize; i < m_bytes.size(); ++i) {
        const char *lf =
            static_cast<const char *>(std::memchr(m_bytes.data() + i, '\n', m_bytes.size() - i));
        if (!lf)
            break;
        i = static_cast<std::size_t>(lf - m_bytes.data());
        m_lineStarts.push_back(i + 1);
    }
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
    const std::size_t firstLine = lineOf(pos);
    m_bytes.replace(pos, count, bytes);
    reindexFrom(firstLine);
    ++m_revision;
}

void LogText::reindexFrom(std::size_t line) {
    m_lineStarts.resize(line + 1);
    for (std::size_t i = m_lineStarts[line]; i < m_bytes.size();) {
        const char *lf =
            static_cast<const char *>(std::memchr(m_bytes.data() + i, '\n', m_bytes.size() - i));
        if (!lf)
            break;
        i = static_cast<std::size_t>(lf - m_bytes.data()) + 1;
        m_lineStarts.push_back(i);
    }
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

} // namespace vextrel
