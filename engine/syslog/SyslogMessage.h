#pragma once

#include "engine/transport/LogMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vextrel::syslog {

// The longest message kept; a longer one is cut to this size and marked (RFC 5426 and RFC 6587 leave
// the limit to the receiver, and 64 KiB holds every UDP datagram).
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

enum class Format : std::uint8_t {
    Rfc5424,
    Rfc3164,
    Malformed, // no valid PRI, or an RFC 5424 header that breaks off: shown as its raw bytes
};

// One message as it came, split into its fields. Views point into the bytes given to parseMessage.
// Nil fields ("-" in RFC 5424) and fields RFC 3164 does not carry are empty.
struct Message {
    Format format = Format::Malformed;
    std::uint8_t facility = 0;
    std::uint8_t severity = 0;
    std::string_view timestamp;
    std::string_view hostname;
    std::string_view appName;
    std::string_view procId;
    std::string_view msgId;
    std::string_view structuredData; // "[id ...]..." as sent, empty for nil
    std::string_view msg;            // without a leading BOM and without trailing line breaks
};

// Detects the format per message: "<PRI>1 " starts RFC 5424, any other valid PRI is RFC 3164 (a
// timestamp, a hostname and a "tag[pid]:" are picked out when present; what does not fit is message).
Message parseMessage(std::string_view bytes);

// The keyword RFC 5424 gives a severity (0 "emerg" ... 7 "debug"); empty past 7.
std::string_view severityName(std::uint8_t severity);

// Control characters other than tab become visible: \xNN, their code in two lower-case hex digits. So
// do the C0 ones and DEL as bytes (ESC is "\x1b", a line feed "\x0a", DEL "\x7f") and the C1 ones in
// their UTF-8 form (NEL, bytes C2 85, is "\x85"; CSI "\x9b"), which a terminal or a text view would act
// on as much. Every other byte stays, also bytes that are not UTF-8 (a lone 0x85 is no character).
std::string escapeControls(std::string_view bytes);

// The entry for one received message: "<hostname> <app-name>: <message>", control characters escaped.
// The hostname falls back to the peer's address when the message has none, the app-name to "-"; a
// malformed message is shown whole as its raw bytes after "<peer> -: ". The process id is PROCID
// (RFC 5424) or the tag's [pid] (RFC 3164) when it is a number that fits, else 0. `fullSize` is the size
// the message had before it was cut to `bytes` (0: unknown, e.g. a line that ran on), or equal to
// bytes.size() when nothing was cut; a cut message ends with a mark saying so.
LogMessage toLogMessage(std::string_view bytes, std::string_view peer, bool cut = false,
                        std::size_t fullSize = 0);

} // namespace vextrel::syslog
