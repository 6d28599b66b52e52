/*
 * Cuts a TCP byte stream into syslog messages. feed() appends what arrived, and next() is called
 * until it stops returning Frame, moving m_pos over what it has taken. When a message is cut at
 * the limit, m_skipBytes or m_skipToLf carries the unread rest of its frame over to later calls,
 * so it is dropped as it arrives instead of being buffered.
 */
#include "engine/syslog/SyslogFraming.h"

#include <algorithm>

namespace vextrel::syslog {

namespace {

// MSG-LEN of up to nine digits: anything longer is no frame length a sender means.
constexpr std::size_t kMaxLengthDigits = 9;

} // namespace

void TcpFramer::feed(std::string_view bytes) {
    compact();
    m_buffer.append(bytes);
}

// Erasing moves the bytes that earlier frames point to, so it happens in feed() and not in next();
// it also costs one move per feed instead of one per frame.
void TcpFramer::compact() {
    if (m_pos == 0)
        return;
    m_buffer.erase(0, m_pos);
    m_pos = 0;
}

TcpFramer::Status TcpFramer::next(Frame& frame) {
    const std::string_view data = std::string_view(m_buffer).substr(m_pos);
    std::size_t at = 0;
    if (m_skipBytes > 0) {
        // The rest may come in pieces: with 100 bytes to skip and 30 buffered, 70 stay for the
        // next call.
        const std::size_t skipped = std::min(m_skipBytes, data.size());
        m_skipBytes -= skipped;
        at = skipped;
    }
    if (m_skipToLf) {
        const std::size_t lf = data.find('\n', at);
        if (lf == std::string_view::npos) {
            m_pos = m_buffer.size();
            return Status::NeedMore;
        }
        m_skipToLf = false;
        at = lf + 1;
    }
    // Some senders end octet-counted frames with a line break too, or send CR LF or NUL between frames.
    while (at < data.size() && (data[at] == '\n' || data[at] == '\r' || data[at] == '\0'))
        ++at;
    m_pos += at;
    const std::string_view rest = data.substr(at);
    if (rest.empty())
        return Status::NeedMore;

    if (rest[0] >= '1' && rest[0] <= '9') {
        std::size_t length = 0;
        std::size_t i = 0;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
            // A tenth digit ends it, so the length is at most 999999999 and cannot overflow.
            if (i == kMaxLengthDigits)
                return Status::Garbage;
            length = length * 10 + static_cast<std::size_t>(rest[i] - '0');
        }
        // The digits may go on in the next piece: "12" can still become "123 ".
        if (i == rest.size())
            return Status::NeedMore;
        if (rest[i] != ' ')
            return Status::Garbage;
        // With a limit of 1000, "1500 " yields a frame once 1000 bytes are there and leaves 500 to
        // skip.
        const std::size_t kept = std::min(length, m_max);
        const std::size_t start = i + 1;
        if (rest.size() - start < kept)
            return Status::NeedMore;
        frame.bytes = rest.substr(start, kept);
        frame.cut = kept < length;
        frame.fullSize = length;
        m_skipBytes = length - kept;
        m_pos += start + kept;
        return Status::Frame;
    }
    if (rest[0] == '<') {
        // One byte over the limit is searched, so a message of exactly m_max bytes still finds its
        // LF and is not cut.
        const std::size_t lf = rest.substr(0, m_max + 1).find('\n');
        if (lf == std::string_view::npos) {
            if (rest.size() <= m_max)
                return Status::NeedMore;
            frame.bytes = rest.substr(0, m_max);
            frame.cut = true;
            frame.fullSize = 0;
            m_skipToLf = true;
            m_pos += m_max;
            return Status::Frame;
        }
        std::size_t end = lf;
        if (end > 0 && rest[end - 1] == '\r')
            --end;
        frame.bytes = rest.substr(0, end);
        frame.cut = false;
        frame.fullSize = end;
        m_pos += lf + 1;
        return Status::Frame;
    }
    return Status::Garbage;
}

// While a skip is pending, what is left belongs to a message already handed out, so it is not
// taken as a new one.
bool TcpFramer::takeUnterminated(Frame& frame) {
    const std::string_view rest = std::string_view(m_buffer).substr(m_pos);
    if (m_skipBytes > 0 || m_skipToLf || rest.empty() || rest[0] != '<')
        return false;
    frame.bytes = rest;
    frame.cut = false;
    frame.fullSize = rest.size();
    m_pos = m_buffer.size();
    return true;
}

} // namespace vextrel::syslog
