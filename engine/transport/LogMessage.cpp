/*
 * Turns a received buffer into a LogMessage that owns its text; null or empty data gives an empty
 * text.
 */
#include "engine/transport/LogMessage.h"

#include <cstring>

namespace vextrel {

LogMessage decodeLogMessage(std::uint32_t processId, const void *data, std::size_t size) {
    LogMessage message;
    message.processId = processId;
    if (data && size > 0) {
        const char *bytes = static_cast<const char *>(data);
        const void *zero = std::memchr(bytes, '\0', size);
        // Without a zero byte the whole size counts: "ab", zero, "c" gives 2, "abc" gives 3.
        const std::size_t length =
            zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - bytes) : size;
        message.text.assign(bytes, length);
    }
    return message;
}

} // namespace vextrel
