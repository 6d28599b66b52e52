/*
 * Converts between MessageFields and its wire form, a row of records that each hold a 16-bit type,
 * a 16-bit size and the value, low bytes first. Reading is all or nothing: readFields() fills the
 * fields as it goes and stops at the first bad record, and parseMessageFields() then empties what
 * was filled. Writing goes through one fixed buffer and leaves out fields that are not set.
 */
#include "engine/transport/MessageFields.h"

#include "sender/VexLinkWire.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vextrel {

namespace {

// The low word comes first: the bytes 1, 0, 0, 0, 2, 0, 0, 0 give 0x200000001.
std::uint64_t u64At(const unsigned char *value) {
    return std::uint64_t{vexlink_get_u32le(value)} | (std::uint64_t{vexlink_get_u32le(value + 4)} << 32);
}

// On refusal `out` is left as it was; the caller clears it.
bool readText(std::string_view value, std::string& out) {
    if (value.size() > VEXLINK_MAX_FIELD_TEXT || value.find('\0') != std::string_view::npos)
        return false;
    out.assign(value);
    return true;
}

// Empties `fields`, keeping the room of its texts.
void clearFields(MessageFields& fields) {
    fields.time.reset();
    fields.level.reset();
    fields.file.clear();
    fields.line = 0;
    fields.function.clear();
    fields.category.clear();
    fields.threadId.reset();
    fields.threadName.clear();
}

// May leave `fields` partly filled when it returns false, so it is called only through
// parseMessageFields(). No records at all is a success with no fields set.
bool readFields(std::string_view records, MessageFields& fields) {
    if (records.size() > VEXLINK_MAX_FIELDS_BYTES)
        return false;
    // The types seen so far: those of this wire in a word, later ones (rare) in a set made when needed.
    std::uint32_t seenKnown = 0;
    std::optional<std::bitset<256>> seenLater;
    std::size_t at = 0;
    while (at < records.size()) {
        // Compares with what is left rather than adding to `at`, so a size taken from the record
        // cannot carry the sum past the end.
        if (records.size() - at < VEXLINK_FIELD_HEADER_SIZE)
            return false;
        const auto *head = reinterpret_cast<const unsigned char *>(records.data() + at);
        // Bytes 3, 0, 4, 0 read as type 3 with a value of 4 bytes.
        const unsigned type = head[0] | (unsigned{head[1]} << 8);
        const std::size_t size = head[2] | (std::size_t{head[3]} << 8);
        at += VEXLINK_FIELD_HEADER_SIZE;
        if (records.size() - at < size)
            return false;
        const std::string_view value = records.substr(at, size);
        const auto *bytes = reinterpret_cast<const unsigned char *>(value.data());
        // Moved past the value before the type is looked at, so a skipped record needs no handling
        // of its own.
        at += size;
        if (type < 32) {
            const std::uint32_t bit = std::uint32_t{1} << type;
            // A repeated type refuses the whole set, so a later record never overwrites an earlier
            // one.
            if (seenKnown & bit)
                return false;
            seenKnown |= bit;
        } else if (type < 256) {
            if (!seenLater)
                seenLater.emplace();
            if ((*seenLater)[type])
                return false;
            (*seenLater)[type] = true;
        }
        bool ok = true;
        switch (type) {
        case VEXLINK_FIELD_TIME:
            ok = size == 8;
            if (ok)
                fields.time = u64At(bytes);
            break;
        case VEXLINK_FIELD_LEVEL:
            // The size is tested first, so an empty value is never read from.
            ok = size == 1 && bytes[0] <= VEXLINK_LEVEL_FATAL;
            if (ok)
                fields.level = bytes[0];
            break;
        case VEXLINK_FIELD_FILE:
            ok = readText(value, fields.file);
            break;
        case VEXLINK_FIELD_LINE:
            ok = size == 4;
            if (ok)
                fields.line = vexlink_get_u32le(bytes);
            break;
        case VEXLINK_FIELD_FUNCTION:
            ok = readText(value, fields.function);
            break;
        case VEXLINK_FIELD_CATEGORY:
            ok = readText(value, fields.category);
            break;
        case VEXLINK_FIELD_THREAD_ID:
            ok = size == 8;
            if (ok)
                fields.threadId = u64At(bytes);
            break;
        case VEXLINK_FIELD_THREAD_NAME:
            ok = readText(value, fields.threadName);
            break;
        default: // a field of a later sender: skipped
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool parseMessageFields(std::string_view records, MessageFields& fields) {
    // Emptied before reading because the object is reused: a field missing from these records
    // would otherwise keep the value of the message before.
    clearFields(fields);
    if (readFields(records, fields))
        return true;
    clearFields(fields);
    return false;
}

std::optional<MessageFields> parseMessageFields(std::string_view records) {
    MessageFields fields;
    if (!parseMessageFields(records, fields))
        return std::nullopt;
    return fields;
}

std::string encodeMessageFields(const MessageFields& fields) {
    unsigned char out[VEXLINK_MAX_FIELDS_BYTES];
    std::size_t used = 0;
    unsigned char value[8];
    // Splits the number into two words, low one first, as u64At() puts them together.
    const auto putU64 = [&](std::uint16_t type, std::uint64_t v) {
        vexlink_put_u32le(value, static_cast<std::uint32_t>(v & 0xffffffffu));
        vexlink_put_u32le(value + 4, static_cast<std::uint32_t>(v >> 32));
        vexlink_put_field(out, sizeof out, &used, type, value, 8);
    };
    const auto putText = [&](std::uint16_t type, const std::string& text) {
        if (!text.empty())
            vexlink_put_field(out, sizeof out, &used, type, text.data(), text.size());
    };
    if (fields.time)
        putU64(VEXLINK_FIELD_TIME, *fields.time);
    // Presence decides here, not the value, so a level of 0 is written too.
    if (fields.level) {
        value[0] = *fields.level;
        vexlink_put_field(out, sizeof out, &used, VEXLINK_FIELD_LEVEL, value, 1);
    }
    putText(VEXLINK_FIELD_FILE, fields.file);
    if (fields.line > 0) {
        vexlink_put_u32le(value, fields.line);
        vexlink_put_field(out, sizeof out, &used, VEXLINK_FIELD_LINE, value, 4);
    }
    putText(VEXLINK_FIELD_FUNCTION, fields.function);
    putText(VEXLINK_FIELD_CATEGORY, fields.category);
    if (fields.threadId)
        putU64(VEXLINK_FIELD_THREAD_ID, *fields.threadId);
    putText(VEXLINK_FIELD_THREAD_NAME, fields.threadName);
    // Built with an explicit length, because the records contain zero bytes.
    return std::string(reinterpret_cast<const char *>(out), used);
}

} // namespace vextrel
