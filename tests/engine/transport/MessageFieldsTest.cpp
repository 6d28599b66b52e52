/*
 * Checks the encoding of message fields as a run of type, length and value records. One test sends
 * a filled MessageFields through encodeMessageFields and parseMessageFields and puts unknown types
 * around it; the other feeds the parser one malformed set after another and expects nullopt. Bad
 * input is built by hand with record(), since it has to break rules of the format.
 */
#include "engine/transport/MessageFields.h"
#include "sender/VexLinkWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vextrel;

namespace {

// Type and length go out as two bytes each, low byte first, then the value: type 999 with 14 bytes
// of text starts E7 03 0E 00. The length has 16 bits, so a value must stay below 65536 bytes.
std::string record(std::uint16_t type, std::string_view value) {
    std::string out;
    out += static_cast<char>(type & 0xff);
    out += static_cast<char>(type >> 8);
    out += static_cast<char>(value.size() & 0xff);
    out += static_cast<char>(value.size() >> 8);
    out += value;
    return out;
}

MessageFields everyField() {
    MessageFields fields;
    fields.time = 1766170800123456789ull;
    fields.level = 2;
    fields.file = "src/disk.c";
    fields.line = 4711;
    fields.function = "check_space";
    fields.category = "app.disk";
    fields.threadId = 123456;
    fields.threadName = "worker-1";
    return fields;
}

TEST(MessageFieldsTest, EveryFieldRoundTripsAndUnknownTypesAreSkipped) {
    const MessageFields fields = everyField();
    const std::string records = encodeMessageFields(fields);
    EXPECT_EQ(parseMessageFields(records), fields);
    // A later sender's field, before, between and after the known ones, is passed over by its length.
    const std::string later = record(999, "whatever it is");
    // The four bytes cut from later announce 14 bytes of value, but just the four of the empty
    // record follow.
    EXPECT_EQ(parseMessageFields(later + records + later.substr(0, 4) + record(40000, "")), std::nullopt)
        << "a record cut short is not one";
    EXPECT_EQ(parseMessageFields(later + records + record(40000, "")), fields);
    // No records at all is a valid set with nothing in it, which differs from nullopt.
    EXPECT_EQ(parseMessageFields(""), MessageFields{});
}

// Each way a record can be bad makes the whole set of fields go; the text is kept by the caller.
TEST(MessageFieldsTest, ABadRecordLosesAllFieldsOfTheMessage) {
    const std::string good = encodeMessageFields(everyField());
    // The explicit length 11 keeps the zero byte and what follows it.
    const std::string fileWithNul("src/\0evil.c", 11);
    struct Case {
        const char *what;
        std::string records;
    };
    const std::vector<Case> cases = {
        {"a length that runs past the end", good + record(VEXLINK_FIELD_FILE, "x").substr(0, 4)},
        {"a header cut short", good + std::string("\x03\x00", 2)},
        {"a level above fatal", record(VEXLINK_FIELD_LEVEL, "\x05")},
        {"a level of two bytes", record(VEXLINK_FIELD_LEVEL, std::string("\x01\x00", 2))},
        {"a time of four bytes", record(VEXLINK_FIELD_TIME, "abcd")},
        {"a line of eight bytes", record(VEXLINK_FIELD_LINE, "abcdefgh")},
        {"a file name with a zero byte", record(VEXLINK_FIELD_FILE, fileWithNul)},
        {"a function over its bound",
         record(VEXLINK_FIELD_FUNCTION, std::string(VEXLINK_MAX_FIELD_TEXT + 1, 'f'))},
        {"a type twice", record(VEXLINK_FIELD_LINE, "abcd") + record(VEXLINK_FIELD_LINE, "abcd")},
        {"more than the fields may take", record(999, std::string(VEXLINK_MAX_FIELDS_BYTES, 'z'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseMessageFields(c.records), std::nullopt) << c.what;
}

} // namespace
