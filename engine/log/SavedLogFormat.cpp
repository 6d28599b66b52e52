#include "engine/log/SavedLogFormat.h"

#include <algorithm>
#include <cstring>

namespace vextrel {

namespace {

constexpr std::string_view kPidLabel = "PID: ";
// The time and its marker together, with the space after them: "12:05:09 AM " is 12 bytes, and a locale's
// marker may be a few letters in a script of several bytes each.
constexpr std::size_t kMostTimeBytes = 48;
constexpr std::size_t kMostMarkerBytes = 24;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t digitsAt(std::string_view text, std::size_t pos) {
    std::size_t n = 0;
    while (pos + n < text.size() && isDigit(text[pos + n]))
        ++n;
    return n;
}

// H[H] sep MM sep SS, the separator one to four bytes that are neither digits nor spaces, the same twice.
bool isTime(std::string_view token) {
    const std::size_t hour = digitsAt(token, 0);
    if (hour < 1 || hour > 2)
        return false;
    std::size_t sep = hour;
    while (sep < token.size() && !isDigit(token[sep]))
        ++sep;
    const std::string_view separator = token.substr(hour, sep - hour);
    if (separator.empty() || separator.size() > 4)
        return false;
    if (digitsAt(token, sep) != 2)
        return false;
    const std::size_t second = sep + 2;
    return token.substr(second, separator.size()) == separator &&
           token.size() == second + separator.size() + 2 && digitsAt(token, second + separator.size()) == 2;
}

bool isMarker(std::string_view token) {
    return !token.empty() && token.size() <= kMostMarkerBytes &&
           std::none_of(token.begin(), token.end(), isDigit);
}

bool labelAt(std::string_view line, std::size_t pos) {
    return line.substr(pos, kPidLabel.size()) == kPidLabel;
}

// Where "PID: " begins after the number, which ends at `pos`: at once, or after the time with its marker
// before or after it, each followed by one space. npos when the line does not go on so.
std::size_t labelAfterTime(std::string_view line, std::size_t pos) {
    if (labelAt(line, pos))
        return pos;
    const std::string_view rest = line.substr(pos, kMostTimeBytes);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::string_view::npos;
    const std::string_view first = rest.substr(0, space);
    if (labelAt(line, pos + space + 1))
        return isTime(first) ? pos + space + 1 : std::string_view::npos;
    const std::size_t secondSpace = rest.find(' ', space + 1);
    if (secondSpace == std::string_view::npos || !labelAt(line, pos + secondSpace + 1))
        return std::string_view::npos;
    const std::string_view second = rest.substr(space + 1, secondSpace - space - 1);
    const bool timeFirst = isTime(first) && isMarker(second);
    return timeFirst || (isMarker(first) && isTime(second)) ? pos + secondSpace + 1 : std::string_view::npos;
}

} // namespace

std::optional<EntryHead> parseEntryHead(std::string_view line, bool whole) {
    if (whole && !line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::size_t pos = 0;
    // The number: "-" only when the counter has wrapped, then at most ten digits.
    const std::size_t sign = !line.empty() && line[0] == '-' ? 1 : 0;
    const std::size_t digits = digitsAt(line, sign);
    if (digits >= 1 && digits <= 10 && line.substr(sign + digits, 2) == ". ")
        pos = sign + digits + 2;
    const std::size_t label = labelAfterTime(line, pos);
    if (label == std::string_view::npos)
        return std::nullopt;
    pos = label + kPidLabel.size();
    const std::size_t pidDigits = digitsAt(line, pos);
    if (pidDigits < 1 || pidDigits > 10 || pos + pidDigits >= line.size() || line[pos + pidDigits] != ' ')
        return std::nullopt;
    std::uint64_t pid = 0;
    for (std::size_t i = pos; i < pos + pidDigits; ++i)
        pid = pid * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (pid > UINT32_MAX)
        return std::nullopt;
    pos += pidDigits + 1;
    return EntryHead{static_cast<std::uint32_t>(pid), whole && pos == line.size()};
}

EntryScanner::EntryScanner(std::size_t offset, std::string_view before) : m_pos(offset) {
    before = before.substr(before.size() - std::min<std::size_t>(before.size(), 3));
    if (!before.empty()) // an empty view may hold no pointer, which memcpy must not be given
        std::memcpy(m_recent + (3 - before.size()), before.data(), before.size());
    // The first byte begins a line at the text's start and after a line break; otherwise the line it
    // continues is someone else's to look at.
    m_inLine = !before.empty() && before.back() != '\n';
}

void EntryScanner::remember(std::string_view bytes) {
    if (bytes.empty())
        return;
    if (bytes.size() >= 3) {
        std::memcpy(m_recent, bytes.data() + bytes.size() - 3, 3);
        return;
    }
    char joined[6];
    std::memcpy(joined, m_recent, 3);
    std::memcpy(joined + 3, bytes.data(), bytes.size());
    std::memcpy(m_recent, joined + bytes.size(), 3);
}

void EntryScanner::lineBegins(std::size_t start, std::string_view line, bool whole, const char *before3) {
    const std::optional<EntryHead> head = parseEntryHead(line, whole);
    if (!head)
        return;
    std::size_t entryStart = start;
    if (head->alone && start >= 1 && before3[2] == '\n') {
        // The line above is empty: "\n" or "\r\n", after the text's start or a line break.
        if (start == 1 || before3[1] == '\n')
            entryStart = start - 1;
        else if (before3[1] == '\r' && (start == 2 || before3[0] == '\n'))
            entryStart = start - 2;
    }
    if (!starts.empty() && entryStart < starts.back())
        entryStart = starts.back();
    starts.push_back(entryStart);
    processIds.push_back(head->processId);
}

void EntryScanner::feed(std::string_view bytes) {
    const char *const data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    if (m_collecting) {
        // A line that began in an earlier piece: its first bytes complete now.
        const std::size_t room = kEntryHeadBytes - m_head.size();
        const void *lf = std::memchr(data, '\n', std::min(n, room));
        if (lf) {
            const auto end = static_cast<std::size_t>(static_cast<const char *>(lf) - data);
            m_head.append(data, end);
            lineBegins(m_lineStart, m_head, true, m_headBefore);
            m_collecting = false;
            i = end + 1;
        } else if (n < room) {
            m_head.append(data, n);
            remember(bytes);
            m_pos += n;
            return;
        } else {
            m_head.append(data, room);
            lineBegins(m_lineStart, m_head, false, m_headBefore);
            m_collecting = false;
            m_inLine = true;
            i = room;
        }
    }
    if (m_inLine) {
        const void *lf = std::memchr(data + i, '\n', n - i);
        if (!lf) {
            remember(bytes);
            m_pos += n;
            return;
        }
        i = static_cast<std::size_t>(static_cast<const char *>(lf) - data) + 1;
        m_inLine = false;
    }
    char before3[3];
    while (i < n) {
        // i begins a line.
        if (i >= 3) {
            std::memcpy(before3, data + i - 3, 3);
        } else {
            char joined[6];
            std::memcpy(joined, m_recent, 3);
            std::memcpy(joined + 3, data, i);
            std::memcpy(before3, joined + i, 3);
        }
        const void *lf = std::memchr(data + i, '\n', n - i);
        if (lf) {
            const auto end = static_cast<std::size_t>(static_cast<const char *>(lf) - data);
            const std::size_t length = end - i;
            lineBegins(m_pos + i, std::string_view(data + i, std::min(length, kEntryHeadBytes)),
                       length <= kEntryHeadBytes, before3);
            i = end + 1;
            continue;
        }
        // The line goes on past this piece.
        if (n - i >= kEntryHeadBytes) {
            lineBegins(m_pos + i, std::string_view(data + i, kEntryHeadBytes), false, before3);
            m_inLine = true;
        } else {
            m_collecting = true;
            m_lineStart = m_pos + i;
            m_head.assign(data + i, n - i);
            std::memcpy(m_headBefore, before3, 3);
        }
        break;
    }
    remember(bytes);
    m_pos += n;
}

void EntryScanner::finish(std::string_view after) {
    if (!m_collecting)
        return;
    const std::size_t room = kEntryHeadBytes - m_head.size();
    const std::size_t lf = after.substr(0, room).find('\n');
    if (lf != std::string_view::npos) {
        m_head.append(after.substr(0, lf));
        lineBegins(m_lineStart, m_head, true, m_headBefore);
    } else {
        // The text ends within the head's reach, or the line goes on past it.
        const bool whole = after.size() < room;
        m_head.append(after.substr(0, room));
        lineBegins(m_lineStart, m_head, whole, m_headBefore);
    }
    m_collecting = false;
}

} // namespace vextrel
