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
std::size_t sgrLength(std::string_view bytes, std::size_t pos);

// Bytes of the sequence at pos that the view hides: an SGR sequence, or an erase to the end of the line
// (ESC '[' 'K' or ESC '[' '0' 'K'), which gcc and grep write after every colour change so that a
// terminal's background colour stops there; in output that only ever grows to the right there is nothing
// after it to erase. 0 when neither starts at pos.
std::size_t hiddenSequenceLength(std::string_view bytes, std::size_t pos);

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
