#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vextrel {

// Length of the well-formed UTF-8 sequence that starts at pos (1 to 4), or 0 when the byte there does
// not start one (a stray continuation byte, an overlong form, a surrogate, a truncated sequence, CP1251
// text). Such bytes are characters of their own, one byte each.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t pos);

// The code point of the well-formed sequence of the given length at pos.
char32_t decodeUtf8(std::string_view bytes, std::size_t pos, std::size_t length);

// The character a log character counts as for word moves: the code point itself, U+FFFD for a byte that
// does not decode, the control picture (U+2400 and on) for a C0 control (a lone CR among them) and for
// DEL, so that a classifier sees a symbol; a tab stays a tab.
char32_t displayCodePoint(std::string_view bytes, std::size_t pos, std::size_t length);

// Whether a character is drawn as an escape rather than as itself (decodeForDisplay): a C0 control but
// the tab, DEL, a C1 control, LINE SEPARATOR and PARAGRAPH SEPARATOR. A text layout starts a new row at
// LINE SEPARATOR, and it and the others are line breaks to some program or other (VT, FF, NEL, CR,
// PARAGRAPH SEPARATOR) or invisible: drawn as themselves they could make one line look like two, or
// hide. An escape is plain ASCII, which every font has, so it shows the same everywhere.
bool isEscapedForDisplay(char32_t code);

// The most UTF-16 units that decodeForDisplay writes for one byte: \x0B for a control of one byte.
inline constexpr std::size_t kDisplayUnitsPerByte = 4;

// Decodes log bytes for display as UTF-16: each well-formed UTF-8 sequence becomes its code point, each
// other byte U+FFFD, and each character isEscapedForDisplay() an escape: \xHH for one of a single byte,
// \uHHHH for the others (\u2028). `out` must have room for kDisplayUnitsPerByte * bytes.size() units.
// When `offsets` is given it must have room for as many entries plus one and receives the byte offset
// of each unit and, last, of the end; the units of one character (an escape, a surrogate pair) all have
// that character's offset. Returns the number of units written.
std::size_t decodeForDisplay(std::string_view bytes, char16_t *out, std::uint32_t *offsets = nullptr);

// How word moves and double clicks see a character.
enum class CharClass { Space, Word, Other };

// A classification that needs no Unicode tables: ASCII by its kind, the common Unicode spaces and
// punctuation blocks as such, every other decoded character a word character, and an undecodable byte or
// a control picture as Other. A view with a full Unicode database may pass its own.
CharClass defaultCharClass(char32_t code);

} // namespace vextrel
