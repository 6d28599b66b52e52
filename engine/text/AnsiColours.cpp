/*
 * Finds escape sequences in text and turns the colour sequences of a line into coloured spans.
 * Both searches share one scanner that jumps from ESC to ESC and asks a length function whether a
 * sequence starts there. sgrSpans() walks a line with the colour search, closing a span before
 * each sequence and then applying its parameters to the state for the text that follows.
 */
#include "engine/text/AnsiColours.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace vextrel {

namespace {

// The sixteen named colours in shades that read on a light background as on a dark one.
constexpr std::array<std::uint32_t, 16> kNamed = {
    0x2e3436, 0xcc0000, 0x4e9a06, 0xc4a000, 0x3465a4, 0x75507b, 0x06989a, 0xd3d7cf,
    0x555753, 0xef2929, 0x8ae234, 0xfce94f, 0x729fcf, 0xad7fa8, 0x34e2e2, 0xeeeeec,
};

} // namespace

namespace {

// A length of 0 means no sequence starts at that ESC, and the search goes on one byte later. `to`
// limits where a sequence may start, not where it ends, since Length sees all the bytes.
template <std::size_t (*Length)(std::string_view, std::size_t)>
SgrSequence nextOf(std::string_view bytes, std::size_t from, std::size_t to) {
    to = std::min(to, bytes.size());
    while (from < to) {
        const void *esc = std::memchr(bytes.data() + from, '\x1b', to - from);
        if (!esc)
            break;
        const auto pos = static_cast<std::size_t>(static_cast<const char *>(esc) - bytes.data());
        if (const std::size_t length = Length(bytes, pos))
            return {pos, length};
        from = pos + 1;
    }
    return {};
}

} // namespace

SgrSequence nextSgr(std::string_view bytes, std::size_t from, std::size_t to) {
    return nextOf<sgrLength>(bytes, from, to);
}

SgrSequence nextHidden(std::string_view bytes, std::size_t from, std::size_t to) {
    return nextOf<hiddenLength>(bytes, from, to);
}

std::uint32_t indexedColour(std::uint8_t index) {
    if (index < 16)
        return kNamed[index];
    if (index < 232) {
        // Six steps each of red, green and blue: 208 gives cube 192, steps 5, 2 and 0, levels 255,
        // 135 and 0, so 0xff8700.
        const unsigned cube = index - 16u;
        const auto level = [](unsigned step) { return step == 0 ? 0u : 55u + 40u * step; };
        return level(cube / 36) << 16 | level(cube / 6 % 6) << 8 | level(cube % 6);
    }
    // 24 greys, from 8 at index 232 to 238 at index 255.
    const unsigned grey = 8u + 10u * (index - 232u);
    return grey << 16 | grey << 8 | grey;
}

// Appends to `spans` without clearing it. Text in the default colour gets no span, and the state
// starts afresh with each call, so a colour does not carry over to the next line.
void sgrSpans(std::string_view line, std::vector<SgrSpan>& spans) {
    std::optional<std::uint32_t> colour;
    std::optional<std::uint8_t> named; // 0-7 of 30-37, which bold brightens
    bool bold = false;
    std::size_t spanStart = 0;
    const auto current = [&]() -> std::optional<std::uint32_t> {
        // Resolved only when a span closes, so bold works in either order: 31 alone gives
        // 0xcc0000, with 1 before or after it 0xef2929.
        if (named)
            return kNamed[*named + (bold ? 8u : 0u)];
        return colour;
    };
    const auto close = [&](std::size_t end) {
        if (const auto rgb = current(); rgb && end > spanStart)
            spans.push_back({spanStart, end, *rgb});
    };
    for (SgrSequence sgr = nextSgr(line, 0); sgr.found(); sgr = nextSgr(line, sgr.pos + sgr.length)) {
        const std::size_t pos = sgr.pos;
        const std::size_t length = sgr.length;
        // The text up to here belongs to the old state, so this must come before the parameters
        // change it.
        close(pos);
        // The parameters, ';' or ':' apart; an empty one is 0.
        std::vector<unsigned> params;
        unsigned value = 0;
        // Starts after ESC and "[". The final letter is no digit and so pushes the last value:
        // "1;31m" gives 1 and 31, and a bare "m" gives 0, a reset.
        for (std::size_t i = pos + 2; i < pos + length; ++i) {
            const char c = line[i];
            if (c >= '0' && c <= '9') {
                // The cap keeps a long run of digits from overflowing and lies above every code
                // handled below.
                value = std::min(value * 10u + static_cast<unsigned>(c - '0'), 100000u);
            } else {
                params.push_back(value);
                value = 0;
            }
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const unsigned p = params[i];
            if (p == 0) {
                colour.reset();
                named.reset();
                bold = false;
            } else if (p == 1) {
                bold = true;
            } else if (p == 22) {
                bold = false;
            } else if (p >= 30 && p <= 37) {
                // `colour` may keep an older value, but `named` takes precedence and every code
                // that clears `named` also sets or clears `colour`.
                named = static_cast<std::uint8_t>(p - 30);
            } else if (p >= 90 && p <= 97) {
                named.reset();
                colour = kNamed[p - 90 + 8];
            } else if (p == 39) {
                named.reset();
                colour.reset();
            } else if (p == 38 && i + 2 < params.size() && params[i + 1] == 5) {
                named.reset();
                colour = indexedColour(static_cast<std::uint8_t>(std::min(params[i + 2], 255u)));
                // Steps over the arguments, so that the 1 in 38;5;1 is not taken for bold.
                i += 2;
            } else if (p == 38 && i + 4 < params.size() && params[i + 1] == 2) {
                named.reset();
                const auto channel = [&](std::size_t k) { return std::min(params[i + k], 255u); };
                colour = channel(2) << 16 | channel(3) << 8 | channel(4);
                i += 4;
            } else if ((p == 38 || p == 48) && i + 1 < params.size()) {
                // An extended colour this does not know, or a background: its arguments are skipped.
                i += params[i + 1] == 5 ? 2 : params[i + 1] == 2 ? 4 : 1;
            }
        }
        spanStart = pos + length;
    }
    close(line.size());
}

} // namespace vextrel
