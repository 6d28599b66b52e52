#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vextrel {

// Programs that write to a terminal colour their output with SGR sequences (ESC '[' parameters 'm').
// The log keeps their bytes as sent; the view hides the sequences and draws the colours they set.

// The most bytes an SGR sequence may take here; a longer one is shown as the bytes it is.
inline constexpr std::size_t kMaxSgrBytes = 64;

// Bytes of the SGR sequence that starts at pos (ESC '[', digits and ';' or ':', 'm'), or 0 when none does.
// Inline: a search of a coloured log asks it at every few words.
inline std::size_t sgrLength(std::string_view bytes, std::size_t pos) {
    if (pos + 2 >= bytes.size() || bytes[pos] != '\x1b' || bytes[pos + 1] != '[')
        return 0;
    const std::size_t limit = pos + kMaxSgrBytes < bytes.size() ? pos + kMaxSgrBytes : bytes.size();
    for (std::size_t i = pos + 2; i < limit; ++i) {
        const char c = bytes[i];
        if (c == 'm')
            return i + 1 - pos;
        if (!((c >= '0' && c <= '9') || c == ';' || c == ':'))
            return 0;
    }
    return 0;
}

// Bytes of the sequence at pos that the view hides: an SGR sequence, or an erase to the end of the line
// (ESC '[' 'K' or ESC '[' '0' 'K'), which gcc and grep write after every colour change so that a
// terminal's background colour stops there; in output that only ever grows to the right there is nothing
// after it to erase. 0 when neither starts at pos. What the view hides and what a search passes over are
// these.
inline std::size_t hiddenLength(std::string_view bytes, std::size_t pos) {
    if (const std::size_t length = sgrLength(bytes, pos))
        return length;
    if (pos + 2 < bytes.size() && bytes[pos] == '\x1b' && bytes[pos + 1] == '[') {
        if (bytes[pos + 2] == 'K')
            return 3;
        if (bytes[pos + 2] == '0' && pos + 3 < bytes.size() && bytes[pos + 3] == 'K')
            return 4;
    }
    return 0;
}

// A sequence found in bytes: where it starts and how many bytes it takes.
struct SgrSequence {
    std::size_t pos = std::string_view::npos;
    std::size_t length = 0;
    bool found() const { return pos != std::string_view::npos; }
};

// The first SGR sequence that starts in [from, to) of `bytes` (it may end past `to`), an ESC that
// starts none being shown as it is: the colours.
SgrSequence nextSgr(std::string_view bytes, std::size_t from, std::size_t to = std::string_view::npos);
// The same for every sequence the view hides (hiddenLength()).
SgrSequence nextHidden(std::string_view bytes, std::size_t from, std::size_t to = std::string_view::npos);

// Bytes [first, last) drawn in a colour (0xRRGGBB) that a sequence before them set.
struct SgrSpan {
    std::size_t first;
    std::size_t last;
    std::uint32_t rgb;
};

// The spans of `line` (from a line's start: a colour lasts to the end of its line or the next reset)
// whose foreground a sequence set: 30-37 and 90-97 (bold makes 30-37 their bright forms), 38;5;n and
// 38;2;r;g;b; 0 and 39 go back to the text's colour. Offsets are `line`'s; the sequences themselves are
// in no span.
void sgrSpans(std::string_view line, std::vector<SgrSpan>& spans);

// The colour of one of the 256 indexed colours (38;5;n): 16 named, a 6x6x6 cube, 24 greys.
std::uint32_t indexedColour(std::uint8_t index);

} // namespace vextrel
