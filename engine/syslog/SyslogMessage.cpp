#include "engine/syslog/SyslogMessage.h"

#include <array>
#include <charconv>

namespace vextrel::syslog {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// RFC 5424 caps APP-NAME at 48 characters; a longer first word before ':' is text, not a tag.
constexpr std::size_t kMaxTagLength = 48;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Splits off the next space-delimited token; false when there is none or it is empty.
bool takeToken(std::string_view& rest, std::string_view& token) {
    const std::size_t space = rest.find(' ');
    token = rest.substr(0, space);
    if (token.empty())
        return false;
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
    return true;
}

// "<PRI>" with PRI 0..191 (facility * 8 + severity).
bool takePri(std::string_view& rest, Message& message) {
    if (rest.size() < 3 || rest[0] != '<')
        return false;
    std::size_t i = 1;
    unsigned value = 0;
    while (i < rest.size() && i <= 3 && isDigit(rest[i]))
        value = value * 10 + static_cast<unsigned>(rest[i++] - '0');
    if (i == 1 || i >= rest.size() || rest[i] != '>' || value > 191)
        return false;
    message.facility = static_cast<std::uint8_t>(value / 8);
    message.severity = static_cast<std::uint8_t>(value % 8);
    rest.remove_prefix(i + 1);
    return true;
}

std::string_view nilToEmpty(std::string_view field) {
    return field == "-" ? std::string_view{} : field;
}

// One or more "[SD-ID *(SP PARAM="VALUE")]", where a value may hold \" \\ and \] escapes.
bool takeStructuredData(std::string_view& rest, std::string_view& data) {
    if (!rest.empty() && rest[0] == '-') {
        data = {};
        rest.remove_prefix(1);
        return rest.empty() || rest[0] == ' ';
    }
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == '[') {
        ++i;
        bool quoted = false;
        bool closed = false;
        for (; i < rest.size(); ++i) {
            const char c = rest[i];
            if (quoted && c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && c == ']') {
                closed = true;
                ++i;
                break;
            }
        }
        if (!closed)
            return false;
    }
    if (i == 0 || (i < rest.size() && rest[i] != ' '))
        return false;
    data = rest.substr(0, i);
    rest.remove_prefix(i);
    return true;
}

std::string_view trimMessage(std::string_view msg) {
    if (msg.substr(0, kBom.size()) == kBom)
        msg.remove_prefix(kBom.size());
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '\0'))
        msg.remove_suffix(1);
    return msg;
}

bool parse5424(std::string_view rest, Message& message) {
    // VERSION SP TIMESTAMP SP HOSTNAME SP APP-NAME SP PROCID SP MSGID SP STRUCTURED-DATA [SP MSG]
    std::array<std::string_view, 6> fields;
    for (std::string_view& field : fields) {
        if (!takeToken(rest, field) || rest.empty())
            return false;
        rest.remove_prefix(1);
    }
    if (!takeStructuredData(rest, message.structuredData))
        return false;
    if (!rest.empty())
        rest.remove_prefix(1);
    // A relay that took the message in as RFC 3164 keeps the space after its "tag:" at the start of MSG
    // (rsyslog does): with the separator it would show as two. One of them goes.
    if (!rest.empty() && rest[0] == ' ')
        rest.remove_prefix(1);
    message.format = Format::Rfc5424;
    message.timestamp = nilToEmpty(fields[1]);
    message.hostname = nilToEmpty(fields[2]);
    message.appName = nilToEmpty(fields[3]);
    message.procId = nilToEmpty(fields[4]);
    message.msgId = nilToEmpty(fields[5]);
    message.msg = trimMessage(rest);
    return true;
}

// "Mmm dd hh:mm:ss" (the day padded with a space), as RFC 3164 writes it.
bool isBsdTimestamp(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() < 15)
        return false;
    bool month = false;
    for (std::string_view name : kMonths)
        month = month || text.substr(0, 3) == name;
    const auto digitOrSpace = [](char c) { return c == ' ' || isDigit(c); };
    return month && text[3] == ' ' && digitOrSpace(text[4]) && isDigit(text[5]) && text[6] == ' ' &&
           isDigit(text[7]) && isDigit(text[8]) && text[9] == ':' && isDigit(text[10]) && isDigit(text[11]) &&
           text[12] == ':' && isDigit(text[13]) && isDigit(text[14]);
}

// An RFC 3339 date-time as token, which many relays put where RFC 3164 has its timestamp.
bool isIsoTimestamp(std::string_view token) {
    return token.size() >= 19 && isDigit(token[0]) && isDigit(token[3]) && token[4] == '-' &&
           token[7] == '-' && token[10] == 'T' && token[13] == ':';
}

// "TAG: text" or "TAG[pid]: text"; without such a tag the whole is text.
void takeTag(std::string_view rest, Message& message) {
    const std::size_t end = rest.find_first_of(":[ ");
    if (end != std::string_view::npos && end > 0 && end <= kMaxTagLength) {
        std::string_view after = rest.substr(end);
        std::string_view procId;
        if (after[0] == '[') {
            const std::size_t close = after.find(']');
            if (close != std::string_view::npos && close + 1 < after.size() && after[close + 1] == ':') {
                procId = after.substr(1, close - 1);
                after.remove_prefix(close + 1);
            }
        }
        if (after[0] == ':') {
            message.appName = rest.substr(0, end);
            message.procId = procId;
            after.remove_prefix(1);
            if (!after.empty() && after[0] == ' ')
                after.remove_prefix(1);
            message.msg = trimMessage(after);
            return;
        }
    }
    message.msg = trimMessage(rest);
}

void parse3164(std::string_view rest, Message& message) {
    message.format = Format::Rfc3164;
    std::string_view token;
    if (isBsdTimestamp(rest) && rest.size() > 15 && rest[15] == ' ') {
        message.timestamp = rest.substr(0, 15);
        rest.remove_prefix(16);
    } else if (std::string_view probe = rest;
               takeToken(probe, token) && isIsoTimestamp(token) && !probe.empty()) {
        message.timestamp = token;
        rest = probe.substr(1);
    } else {
        // Without a timestamp there is no header: the relay rule of RFC 3164 takes it all as content.
        takeTag(rest, message);
        return;
    }
    // A hostname never ends in ':'; a first word that does is the tag of a sender that left the host out.
    if (std::string_view probe = rest; takeToken(probe, token) && token.back() != ':' && !probe.empty()) {
        message.hostname = token;
        rest = probe.substr(1);
    }
    takeTag(rest, message);
}

std::uint32_t numericProcessId(std::string_view procId) {
    std::uint32_t value = 0;
    const char *end = procId.data() + procId.size();
    const auto [stop, error] = std::from_chars(procId.data(), end, value);
    if (procId.empty() || error != std::errc{} || stop != end || !isDigit(procId[0]))
        return 0;
    return value;
}

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

// The lead byte of U+0080 ... U+00BF in UTF-8, among which the C1 controls U+0080 ... U+009F.
constexpr unsigned char kC1Lead = 0xc2;

bool isC1Control(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) == kC1Lead && at + 1 < bytes.size() &&
           static_cast<unsigned char>(bytes[at + 1]) >= 0x80 &&
           static_cast<unsigned char>(bytes[at + 1]) < 0xa0;
}

bool needsEscaping(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Printable ASCII, nearly all of a message, takes one comparison.
        if (byte - 0x20u < 0x5fu)
            continue;
        if (isControl(bytes[i]) || isC1Control(bytes, i))
            return true;
    }
    return false;
}

} // namespace

Message parseMessage(std::string_view bytes) {
    Message message;
    message.msg = bytes;
    std::string_view rest = bytes;
    if (!takePri(rest, message))
        return Message{Format::Malformed, 0, 0, {}, {}, {}, {}, {}, {}, trimMessage(bytes)};
    // VERSION is a non-zero digit and at most two more, then a space; "1" is the only one defined.
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 4 && isDigit(rest[digits]))
        ++digits;
    if (digits >= 1 && digits <= 3 && rest[0] != '0' && digits < rest.size() && rest[digits] == ' ') {
        if (!parse5424(rest, message))
            return Message{Format::Malformed, 0, 0, {}, {}, {}, {}, {}, {}, trimMessage(bytes)};
        return message;
    }
    parse3164(rest, message);
    return message;
}

std::string escapeControls(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape = [](std::string& out, unsigned char code) {
        out += "\\x";
        out += kHex[code >> 4];
        out += kHex[code & 0xf];
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (isControl(bytes[i])) {
            escape(out, static_cast<unsigned char>(bytes[i]));
        } else if (isC1Control(bytes, i)) {
            // A C1 control by its code, as the C0 ones are: NEL is "\x85", CSI "\x9b".
            escape(out, static_cast<unsigned char>(bytes[++i]));
        } else {
            out += bytes[i];
        }
    }
    return out;
}

LogMessage toLogMessage(std::string_view bytes, std::string_view peer, bool cut, std::size_t fullSize) {
    const Message message = parseMessage(bytes);
    LogMessage entry;
    std::string text;
    text.reserve(bytes.size() + peer.size() + 8);
    if (message.format == Format::Malformed) {
        text.append(peer).append(" -: ").append(message.msg);
    } else {
        text.append(message.hostname.empty() ? peer : message.hostname)
            .append(" ")
            .append(message.appName.empty() ? std::string_view("-") : message.appName)
            .append(": ")
            .append(message.msg);
        entry.processId = numericProcessId(message.procId);
        entry.severity = message.severity;
        entry.structuredData =
            message.structuredData.empty() ? std::string("-") : escapeControls(message.structuredData);
    }
    // Most messages hold no control character: keep the text as built instead of copying it again.
    if (needsEscaping(text))
        entry.text = escapeControls(text);
    else
        entry.text = std::move(text);
    if (cut) {
        entry.text += " [cut at " + std::to_string(bytes.size()) + " bytes";
        if (fullSize > bytes.size())
            entry.text += " of " + std::to_string(fullSize);
        entry.text += "]";
    }
    return entry;
}

std::string_view severityName(std::uint8_t severity) {
    static constexpr std::string_view kNames[] = {"emerg",   "alert",  "crit", "err",
                                                  "warning", "notice", "info", "debug"};
    return severity < std::size(kNames) ? kNames[severity] : std::string_view();
}

} // namespace vextrel::syslog
