#pragma once

#include "engine/syslog/SyslogMessage.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vextrel::syslog {

// Splits a syslog TCP stream into messages (RFC 6587), deciding per frame: a frame that starts with a
// digit is octet-counted ("LEN SP MSG"), one that starts with '<' runs to the next LF (a CR before it
// is dropped). Bytes may arrive in pieces of any size. A message over the limit is cut and the rest of
// its frame skipped; anything else at the start of a frame is garbage, after which the stream cannot
// be resynchronised and the connection should be closed. The buffer holds at most the unread part of
// one frame up to the limit plus what the caller fed since it last took every frame.
class TcpFramer {
public:
    enum class Status { Frame, NeedMore, Garbage };
    struct Frame {
        std::string_view bytes; // valid until the next feed() or next()
        bool cut = false;
        std::size_t fullSize = 0; // the declared size of a cut octet-counted frame; 0 when unknown
    };

    explicit TcpFramer(std::size_t maxMessage = kMaxMessageBytes) : m_max(maxMessage) {}

    void feed(std::string_view bytes);
    Status next(Frame& frame);
    // At the end of the stream: a last LF-terminated message that came without its LF, if any. Call
    // after next() has said NeedMore; an incomplete octet-counted frame is not a message.
    bool takeUnterminated(Frame& frame);

    std::size_t buffered() const { return m_buffer.size() - m_pos; }

private:
    void compact();

    std::size_t m_max;
    std::string m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_skipBytes = 0; // the rest of a cut octet-counted frame
    bool m_skipToLf = false;     // the rest of a cut LF-terminated frame
};

} // namespace vextrel::syslog
