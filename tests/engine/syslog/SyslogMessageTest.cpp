/*
 * Checks how one raw syslog message becomes a log entry. Each table row runs through toLogMessage
 * with the same peer address and is compared on text, process id, severity and structured data.
 * The later tests call parseMessage for the separate fields and the detected format, and
 * escapeControls for single characters. Bytes that fail to parse still give an entry: their text
 * is the escaped input behind the peer's address, with no severity.
 */
#include "engine/syslog/SyslogMessage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vextrel::syslog;

namespace {

// One row of the table, covering both what goes in and what must come out. Rows are independent of
// each other, so one can be added or moved freely as long as its name is unique.
struct EntryCase {
    // Becomes the last part of the gtest name, so it may hold just letters, digits and
    // underscores.
    const char *name;
    // A std::string rather than a C string, so that a row can carry a zero byte.
    // ZeroByteEscapedNotEnding passes the length 22, which is the 21 characters written plus the
    // literal's own terminating zero. The expected text thus also shows that a zero at the very
    // end is dropped, while the one in the middle is escaped.
    std::string bytes;
    std::string text; // the entry's text with peer 192.0.2.9
    // Zero also stands for an id that is absent, not a number or beyond 32 bits: 4294967295 is
    // kept, 4294967296 gives 0.
    std::uint32_t processId;
    // The PRI modulo 8, so <165> gives 5 and <34> gives 2. It is optional because 0 is a real
    // severity, as the <0> row shows; malformed input has none.
    std::optional<std::uint8_t> severity;
    // Holds "-" for a parsed message that carries none, RFC 3164 included, and is empty for a
    // malformed one. Control characters are escaped here as they are in the text.
    std::string structuredData;
};

// The UTF-8 byte order mark, which RFC 5424 lets a sender put before the message text. The
// expected texts leave it out. It has to be defined ahead of kEntries, whose initialisers read it.
const std::string kBom = "\xEF\xBB\xBF";

// The RFCs' own examples (RFC 5424 section 6.5, RFC 3164 section 5.4), then what real senders send.
const EntryCase kEntries[] = {
    {"Rfc5424Example1",
     "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - " + kBom +
         "'su root' failed for lonvick on /dev/pts/8",
     "mymachine.example.com su: 'su root' failed for lonvick on /dev/pts/8", 0, 2, "-"},
    {"Rfc5424Example2",
     "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts.",
     "192.0.2.1 myproc: %% It's time to make the do-nuts.", 8710, 5, "-"},
    {"Rfc5424Example3WithStructuredData",
     "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
     "eventSource=\"Application\" eventID=\"1011\"] " +
         kBom + "An application event log entry...",
     "mymachine.example.com evntslog: An application event log entry...", 0, 5,
     "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]"},
    {"Rfc5424Example4TwoElementsNoMsg",
     "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
     "eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 class=\"high\"]",
     "mymachine.example.com evntslog: ", 0, 5,
     "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 "
     "class=\"high\"]"},
    {"Rfc5424EscapedBracketInValue", "<11>1 - host app 12 - [x@1 a=\"q\\\"]\\]\"] text", "host app: text", 12,
     3, "[x@1 a=\"q\\\"]\\]\"]"},
    {"Rfc5424NilHostAndAppUsePeerAndDash", "<14>1 - - - - - - hello", "192.0.2.9 -: hello", 0, 6, "-"},
    {"Rfc5424NonNumericProcIdGivesZero", "<14>1 - h a worker-3 - - x", "h a: x", 0, 6, "-"},
    {"Rfc5424ProcIdTooLargeGivesZero", "<14>1 - h a 4294967296 - - x", "h a: x", 0, 6, "-"},
    {"Rfc5424ProcIdMaximum", "<14>1 - h a 4294967295 - - x", "h a: x", 4294967295u, 6, "-"},
    {"Rfc5424TrailingLineFeedDropped", "<14>1 - h a - - - line\n", "h a: line", 0, 6, "-"},
    // rsyslog forwards a message that came to it as RFC 3164 with the space after its "tag:" kept.
    {"Rfc5424RelayedFrom3164HasOneSpaceAfterTheTag",
     "<13>1 2026-12-19T19:01:44+00:00 vm oldtag - - -  from 3164", "vm oldtag: from 3164", 0, 5, "-"},
    {"Rfc5424RelayedFrom3164WithPid", "<13>1 2026-12-19T19:01:44+00:00 vm pidtag 77 - -  with pid",
     "vm pidtag: with pid", 77, 5, "-"},
    {"Rfc5424IndentedKeepsAllButOneSpace", "<14>1 - h a - - [x@1] \x20\x20\x20indented", "h a:   indented", 0,
     6, "[x@1]"},
    {"Rfc3164Example1", "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
     "mymachine su: 'su root' failed for lonvick on /dev/pts/8", 0, 2, "-"},
    {"Rfc3164Example2NoTag", "<13>Feb  5 17:32:18 10.0.0.99 Use the BFG!", "10.0.0.99 -: Use the BFG!", 0, 5,
     "-"},
    {"Rfc3164Example4NoTimestampIsAllContent",
     "<0>1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's All Folks!",
     "192.0.2.9 -: 1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's All Folks!",
     0, 0, "-"},
    {"Rfc3164TagWithPid", "<30>Dec 15 11:52:12 box sshd[4711]: Accepted key", "box sshd: Accepted key", 4711,
     6, "-"},
    {"Rfc3164WithoutHostname", "<30>Dec  5 11:52:12 cron[99]: job", "192.0.2.9 cron: job", 99, 6, "-"},
    {"Rfc3164IsoTimestamp", "<13>2024-05-01T10:00:00.123+02:00 web nginx: up", "web nginx: up", 0, 5, "-"},
    {"Rfc3164NoTimestampWithTag", "<13>myapp: started", "192.0.2.9 myapp: started", 0, 5, "-"},
    {"Rfc3164NonNumericPidGivesZero", "<13>Jan  1 00:00:00 h app[main]: x", "h app: x", 0, 5, "-"},
    {"MalformedNoPriShowsRawBytes", "just some text", "192.0.2.9 -: just some text", 0, std::nullopt, ""},
    {"MalformedPriOutOfRange", "<192>1 - h a - - - x", "192.0.2.9 -: <192>1 - h a - - - x", 0, std::nullopt,
     ""},
    {"MalformedTruncated5424Header", "<14>1 2003-10-11T22:14:15Z host",
     "192.0.2.9 -: <14>1 2003-10-11T22:14:15Z host", 0, std::nullopt, ""},
    {"MalformedUnclosedStructuredData", "<14>1 - h a - - [x@1 a=\"b\" text",
     "192.0.2.9 -: <14>1 - h a - - [x@1 a=\"b\" text", 0, std::nullopt, ""},
    {"ControlCharactersEscapedTabKept", "<14>1 - h a - - - red\x1b[31m\tnext\r\nline\x7f",
     "h a: red\\x1b[31m\tnext\\x0d\\x0aline\\x7f", 0, 6, "-"},
    {"ZeroByteEscapedNotEnding", std::string("<14>1 - h a - - - a\0b", 22), "h a: a\\x00b", 0, 6, "-"},
    {"NonUtf8BytesKept", "<14>1 - h a - - - caf\xe9 \xff\xfe", "h a: caf\xe9 \xff\xfe", 0, 6, "-"},
    {"ControlInHostnameEscaped", "<14>1 - evil\x1b]0;x a - - - m", "evil\\x1b]0;x a: m", 0, 6, "-"},
    {"C1ControlsEscapedByTheirCode",
     "<14>1 - h a - - - next\xc2\x85line csi\xc2\x9b"
     "31m end\xc2\x80",
     "h a: next\\x85line csi\\x9b31m end\\x80", 0, 6, "-"},
    {"C1ControlInRfc3164TagEscaped",
     "<13>Jan  1 00:00:00 h t\xc2\x9b"
     "2J: m",
     "h t\\x9b2J: m", 0, 5, "-"},
    {"C1ControlInMalformedEscaped", "no pri\xc2\x85here", "192.0.2.9 -: no pri\\x85here", 0, std::nullopt,
     ""},
    {"C1ControlInStructuredDataEscaped", "<14>1 - h a - - [x@1 a=\"\xc2\x9b\"] m", "h a: m", 0, 6,
     "[x@1 a=\"\\x9b\"]"},
    {"OtherTwoByteCharactersAndLoneC1BytesKept", "<14>1 - h a - - - \xc2\xa0nbsp \xc3\xa9 \x85 \xc2",
     "h a: \xc2\xa0nbsp \xc3\xa9 \x85 \xc2", 0, 6, "-"},
};

// Adds nothing to the gtest base; it ties the table's row type to the TEST_P below.
class SyslogEntry : public testing::TestWithParam<EntryCase> {};

} // namespace

TEST_P(SyslogEntry, BecomesHostAppMessageWithPidSeverityAndStructuredData) {
    const EntryCase& c = GetParam();
    // The cut arguments keep their defaults here; SyslogEntryCut passes them.
    const vextrel::LogMessage entry = toLogMessage(c.bytes, "192.0.2.9");
    EXPECT_EQ(entry.text, c.text);
    EXPECT_EQ(entry.processId, c.processId);
    EXPECT_EQ(entry.severity, c.severity);
    EXPECT_EQ(entry.structuredData, c.structuredData);
}

// The generator names each case after its row, so a failure reads as the row's name and not as an
// index.
INSTANTIATE_TEST_SUITE_P(Table, SyslogEntry, testing::ValuesIn(kEntries),
                         [](const testing::TestParamInfo<EntryCase>& param) { return param.param.name; });

// Looks at the fields before they are joined into one text, where a missing host or app would
// already have been replaced by the peer's address or a dash.
TEST(SyslogParse, Rfc5424FieldsAreSplitAndNilIsEmpty) {
    const std::string bytes = "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
                              "[exampleSDID@32473 iut=\"3\"] " +
                              kBom + "An entry";
    const Message m = parseMessage(bytes);
    EXPECT_EQ(m.format, Format::Rfc5424);
    // The PRI packs both numbers as facility * 8 + severity: 165 = 20 * 8 + 5.
    EXPECT_EQ(m.facility, 20);
    EXPECT_EQ(m.severity, 5);
    EXPECT_EQ(m.timestamp, "2003-10-11T22:14:15.003Z");
    EXPECT_EQ(m.hostname, "mymachine.example.com");
    EXPECT_EQ(m.appName, "evntslog");
    EXPECT_EQ(m.procId, "");
    EXPECT_EQ(m.msgId, "ID47");
    EXPECT_EQ(m.structuredData, "[exampleSDID@32473 iut=\"3\"]");
    EXPECT_EQ(m.msg, "An entry");
}

// A valid PRI followed by version 1 and a space selects RFC 5424. Any other content after a valid
// PRI counts as RFC 3164, even without a timestamp or tag. A PRI that is missing, unclosed or not
// a number makes the message malformed.
TEST(SyslogParse, FormatIsDetectedPerMessage) {
    EXPECT_EQ(parseMessage("<13>1 - - - - - -").format, Format::Rfc5424);
    EXPECT_EQ(parseMessage("<13>Oct 11 22:14:15 h t: m").format, Format::Rfc3164);
    EXPECT_EQ(parseMessage("<13>plain").format, Format::Rfc3164);
    EXPECT_EQ(parseMessage("<13").format, Format::Malformed);
    EXPECT_EQ(parseMessage("").format, Format::Malformed);
    EXPECT_EQ(parseMessage("<x>1 - - - - - -").format, Format::Malformed);
}

// The size kept is that of the raw message, header included: 18 bytes up to the text plus 3 for
// "abc" make 21. The last argument is the declared size, and 0 means it is unknown, so the "of"
// part is left out.
TEST(SyslogEntryCut, MarksTheSizeKeptAndTheDeclaredSize) {
    EXPECT_EQ(toLogMessage("<14>1 - h a - - - abc", "p", true, 70000).text,
              "h a: abc [cut at 21 bytes of 70000]");
    // A line that ran on past the limit has no known size.
    EXPECT_EQ(toLogMessage("<14>1 - h a - - - abc", "p", true, 0).text, "h a: abc [cut at 21 bytes]");
}

// U+0080 to U+009F are encoded as C2 followed by the code itself, so the loop variable serves as
// second byte and as expected value. U+0085, for example, is C2 85 and must come out as \x85.
TEST(SyslogEscape, EveryC1ControlInUtf8BecomesVisibleByItsCode) {
    for (int code = 0x80; code < 0xa0; ++code) {
        const std::string in = {'\xc2', static_cast<char>(code)};
        const std::string out = escapeControls(in);
        // Stops the test here on a wrong size, because substr and stoi below would throw on output
        // that is too short.
        ASSERT_EQ(out.size(), 4u) << code;
        EXPECT_EQ(out.substr(0, 2), "\\x") << code;
        // Reading the digits back accepts either letter case; the table rows are what pin the
        // digits to lower case.
        EXPECT_EQ(std::stoi(out.substr(2), nullptr, 16), code);
    }
}

// Bytes from 0x80 up are expected back unchanged. Alone they are not valid UTF-8, so a lone 0x85
// is not the C1 control that C2 85 is.
TEST(SyslogEscape, EveryControlByteButTabBecomesVisible) {
    for (int byte = 0; byte < 256; ++byte) {
        // The count and character constructor keeps the zero byte, which a C string would lose.
        const std::string in(1, static_cast<char>(byte));
        const std::string out = escapeControls(in);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            ASSERT_EQ(out.size(), 4u) << byte;
            EXPECT_EQ(out.substr(0, 2), "\\x") << byte;
            EXPECT_EQ(std::stoi(out.substr(2), nullptr, 16), byte);
        } else {
            EXPECT_EQ(out, in) << byte;
        }
    }
}
