#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

// What the head of a line in a saved log says: the line begins an entry of this process. The heads are
// those LineComposer writes with the process id on: ["count. "] ["time "] "PID: pid ", where the time is
// the long time format of any locale (14:05:09, 2:05:09 PM, PM 2:05:09, 14.05.09). A line without "PID: "
// is text, whatever else it starts with: "12. Init done" may as well be a numbered list.
struct EntryHead {
    std::uint32_t processId = 0;
    // Nothing follows the head on its line: in the header layout the text is on the next line and the
    // entry began with the empty line above.
    bool alone = false;
};

// Bytes of a line that parseEntryHead() needs at most: the longest head ("-2147483648. ", a time with
// a marker, "PID: 4294967295 ") with room to spare.
inline constexpr std::size_t kEntryHeadBytes = 96;

// The head of a line, given its content (without the LF; a CR before it is allowed): the whole content,
// or when `whole` is false its first bytes, at least kEntryHeadBytes of them. Nothing when the line does
// not begin with a head.
std::optional<EntryHead> parseEntryHead(std::string_view line, bool whole = true);

// Finds where the entries of a saved log begin, in one pass over its bytes, fed in order from some
// offset of the text on. An entry begins at a line that begins with a head, or, when that line holds the
// head alone and follows an empty line, at that empty line (the header layout's first line). Lines
// before the first entry, and lines without a head (a message's further lines, its separator, typed
// text), belong to the entry above. Several scanners may cover consecutive stretches of one text, each
// finding the entries whose head line begins in its stretch.
class EntryScanner {
public:
    // The bytes fed begin at `offset` of the text; `before` is what precedes them (its last 3 bytes, or
    // all of it when it is shorter), which tells whether the first byte begins a line and whether the
    // line above it is empty.
    EntryScanner(std::size_t offset, std::string_view before);

    void feed(std::string_view bytes);
    // Ends the stretch. `after` holds the bytes that follow it (kEntryHeadBytes, or the rest of the text
    // when that is shorter): they complete the head of a line that begins in the stretch; lines that begin
    // in `after` are not looked at.
    void finish(std::string_view after);

    // Where each entry found begins, and its process id, in order.
    std::vector<std::size_t> starts;
    std::vector<std::uint32_t> processIds;

private:
    // A line beginning at `start` with this content (or its first bytes): an entry when it has a head.
    void lineBegins(std::size_t start, std::string_view line, bool whole, const char *before3);
    void remember(std::string_view bytes);

    std::size_t m_pos;           // of the next byte fed
    bool m_inLine = false;       // the next byte fed continues a line whose head is decided
    bool m_collecting = false;   // the current line's first bytes are gathering in m_head
    std::size_t m_lineStart = 0; // of the line gathering in m_head
    std::string m_head;
    char m_headBefore[3] = {}; // the 3 bytes before the line gathering in m_head
    char m_recent[3] = {};     // the last 3 bytes fed ('\0' before the text's start)
};

} // namespace vextrel
