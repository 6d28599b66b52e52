/*
 * Turns raw log bytes into UTF-16 units for drawing, each unit paired with the byte offset it came
 * from, and sorts characters into classes for word moves. utf8SequenceLength() does the
 * validating; decodeUtf8() only shifts bits and relies on the length it is given, so the check
 * comes first. decodeForDisplay() runs both over a whole text, while displayCodePoint() handles
 * one character at a time. The functions keep no state between calls.
 */
#include "engine/text/DisplayDecoder.h"

namespace vextrel {

namespace {
bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}
} // namespace

std::size_t utf8SequenceLength(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size())
        return 0;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The second byte's range rules out overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are refused as leads, since with two bytes they could only encode code points
    // below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Written as a subtraction because pos is known to be inside bytes; a sequence cut off by the
    // end gives 0.
    if (bytes.size() - pos < length)
        return 0;
    if (at(pos + 1) < low || at(pos + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(at(pos + i)))
            return 0;
    return length;
}

// The length must come from utf8SequenceLength() and not be 0: nothing here checks bounds, and a 0
// would be read as four bytes.
char32_t decodeUtf8(std::string_view bytes, std::size_t pos, std::size_t length) {
    const auto at = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
    };
    switch (length) {
    case 1:
        return at(pos);
    case 2:
        return ((at(pos) & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    case 3:
        return ((at(pos) & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    default:
        return ((at(pos) & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
               (at(pos + 3) & 0x3F);
    }
}

char32_t displayCodePoint(std::string_view bytes, std::size_t pos, std::size_t length) {
    if (length == 0)
        return 0xFFFD;
    const char32_t code = decodeUtf8(bytes, pos, length);
    if (code == U'\t')
        return code;
    // A lone CR, 0x0D, becomes U+240D.
    if (code < 0x20)
        return 0x2400 + code; // control pictures: ␀ … ␍ …
    if (code == 0x7F)
        return 0x2421;
    return code;
}

bool isEscapedForDisplay(char32_t code) {
    return (code < 0x20 && code != U'\t') || (code >= 0x7F && code <= 0x9F) || code == 0x2028 ||
           code == 0x2029;
}

namespace {

// Writes the escape of an isEscapedForDisplay() character, every unit at the character's offset.
std::size_t writeEscape(char32_t code, std::uint32_t offset, char16_t *out, std::uint32_t *offsets) {
    constexpr char16_t kHex[] = u"0123456789ABCDEF";
    const bool oneByte = code < 0x80;
    char16_t escape[6] = {u'\\', oneByte ? u'x' : u'u'};
    std::size_t units = 2;
    for (int shift = oneByte ? 4 : 12; shift >= 0; shift -= 4)
        escape[units++] = kHex[(code >> shift) & 0xF];
    for (std::size_t i = 0; i < units; ++i) {
        out[i] = escape[i];
        if (offsets)
            offsets[i] = offset;
    }
    return units;
}

} // namespace

std::size_t decodeForDisplay(std::string_view bytes, char16_t *out, std::uint32_t *offsets) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[pos]);
        // Printable ASCII, nearly all of a log, takes the short way.
        if (byte >= 0x20 && byte < 0x7F) {
            if (offsets)
                offsets[units] = static_cast<std::uint32_t>(pos);
            out[units++] = byte;
            ++pos;
            continue;
        }
        const std::size_t length = utf8SequenceLength(bytes, pos);
        const char32_t code = length == 0 ? char32_t{0xFFFD} : decodeUtf8(bytes, pos, length);
        const auto offset = static_cast<std::uint32_t>(pos);
        // An undecodable byte advances by one only, so a valid sequence right after it is still
        // found.
        pos += length == 0 ? 1 : length;
        if (isEscapedForDisplay(code)) {
            units += writeEscape(code, offset, out + units, offsets ? offsets + units : nullptr);
            continue;
        }
        if (offsets)
            offsets[units] = offset;
        if (code < 0x10000) {
            out[units++] = static_cast<char16_t>(code);
        } else {
            // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits
            // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            out[units++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            if (offsets)
                offsets[units] = offset;
            out[units++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    // The closing entry lets a caller take the end of unit i from offsets[i + 1], for the last
    // unit too.
    if (offsets)
        offsets[units] = static_cast<std::uint32_t>(bytes.size());
    return units;
}

CharClass defaultCharClass(char32_t code) {
    if (code < 0x80) {
        if (code == ' ' || code == '\t')
            return CharClass::Space;
        if ((code >= '0' && code <= '9') || (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
            code == '_')
            return CharClass::Word;
        return CharClass::Other;
    }
    // Tested before the punctuation, whose range 0x2010 to 0x2BFF also covers U+2028, U+2029,
    // U+202F and U+205F.
    if (code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
        code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000)
        return CharClass::Space;
    // AA, B5 and BA are left out because they are letters (ª, µ, º). The control pictures from
    // U+2400 fall in the 0x2010 to 0x2BFF range and so count as Other.
    const bool punctuation = (code >= 0xA1 && code <= 0xBF && code != 0xAA && code != 0xB5 && code != 0xBA) ||
                             code == 0xD7 || code == 0xF7 || (code >= 0x2010 && code <= 0x2BFF) ||
                             (code >= 0x3001 && code <= 0x3003) || (code >= 0x3008 && code <= 0x3011) ||
                             (code >= 0xFF01 && code <= 0xFF0F) || code == 0xFFFD;
    return punctuation ? CharClass::Other : CharClass::Word;
}

} // namespace vextrel
