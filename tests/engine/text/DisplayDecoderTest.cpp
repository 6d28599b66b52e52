/*
 * Checks the conversion of raw log bytes to UTF-16 for display, along with the table that leads
 * from each shown unit back to its byte. A few chosen inputs are compared exactly; then all byte
 * values and all Unicode characters are run through to prove that no control or line break comes
 * out raw. The last test covers the classes that split text into words, spaces and the rest.
 */
#include "engine/text/DisplayDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Decoded {
    std::u16string text;
    // One longer than the text: entry i is the byte where the character behind unit i starts, and
    // the last entry is the number of bytes.
    std::vector<std::uint32_t> offsets;
};

Decoded decode(std::string_view bytes) {
    Decoded d;
    // decodeForDisplay writes into the caller's buffers, so they are sized for the largest
    // possible output first and shrunk to the units really written afterwards.
    d.text.resize(vextrel::kDisplayUnitsPerByte * bytes.size());
    d.offsets.resize(d.text.size() + 1);
    const std::size_t units = vextrel::decodeForDisplay(bytes, d.text.data(), d.offsets.data());
    d.text.resize(units);
    d.offsets.resize(units + 1);
    return d;
}

} // namespace

TEST(DisplayDecoder, ShowsEveryByteAsAVisibleCharacterAnEscapeOrItsSequence) {
    struct Case {
        std::string_view bytes;
        std::u16string shown;
        std::vector<std::uint32_t> offsets;
    };
    const Case cases[] = {
        {"", u"", {0}},
        {"ab", u"ab", {0, 1, 2}},
        {"\xD0\x9F\xE2\x82\xAC", u"П€", {0, 2, 5}},
        {"\xF0\x9F\x98\x80!", u"\U0001F600!", {0, 0, 4, 5}}, // both surrogates point at the sequence
        {"\xCF\xF0", u"\uFFFD\uFFFD", {0, 1, 2}},            // CP1251: one mark per byte
        {"a\x80z", u"a\uFFFDz", {0, 1, 2, 3}},
        {"\xE2\x82x", u"\uFFFD\uFFFDx", {0, 1, 2, 3}}, // truncated sequence
        // Controls, and what a program or a text layout takes for a line break, show as escapes whose
        // units all point at the character.
        {"a\rb", u"a\\x0Db", {0, 1, 1, 1, 1, 2, 3}}, // a lone CR
        {std::string_view("\t\0\x1B\x7F", 4),
         u"\t\\x00\\x1B\\x7F",
         {0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4}},
        {"\v\f", u"\\x0B\\x0C", {0, 0, 0, 0, 1, 1, 1, 1, 2}},
        {"a\xC2\x85z", u"a\\u0085z", {0, 1, 1, 1, 1, 1, 1, 3, 4}},      // NEL
        {"a\xE2\x80\xA8z", u"a\\u2028z", {0, 1, 1, 1, 1, 1, 1, 4, 5}},  // LINE SEPARATOR
        {"\xE2\x80\xA9", u"\\u2029", {0, 0, 0, 0, 0, 0, 3}},            // PARAGRAPH SEPARATOR
        {"\xC2\x9B[2J", u"\\u009B[2J", {0, 0, 0, 0, 0, 0, 2, 3, 4, 5}}, // a C1 control
        {"\xE2\x80\xA7", u"\u2027", {0, 3}},                            // a character next to them
    };
    for (const Case& c : cases) {
        // Names the input in any failure, as the checks alone would not tell which case it was.
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const Decoded d = decode(c.bytes);
        EXPECT_TRUE(d.text == c.shown);
        EXPECT_EQ(d.offsets, c.offsets);
    }
}

// What a text layout breaks a row at, or draws as nothing, or what another program takes for a line
// break.
bool breaksOrHides(char16_t unit) {
    // Tab is the one control let through. The second range takes in DEL and the C1 controls.
    return (unit < 0x20 && unit != u'\t') || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 ||
           unit == 0x2029;
}

TEST(DisplayDecoder, EveryByteValueShowsWithoutRawControls) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    const Decoded d = decode(all);
    EXPECT_TRUE(std::none_of(d.text.begin(), d.text.end(), breaksOrHides));
    // No byte of this run starts a well-formed sequence.
    EXPECT_EQ(std::count(d.text.begin(), d.text.end(), u'\uFFFD'), 128);
}

TEST(DisplayDecoder, NoCharacterShowsAsALineBreakOrAnInvisibleControl) {
    std::string bytes;
    for (char32_t code = 0; code < 0x110000; ++code) {
        // Surrogates are not characters and have no valid UTF-8 form.
        if (code >= 0xD800 && code < 0xE000)
            continue;
        bytes.clear();
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | (code >> 6));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // Encodes by hand, so the test does not lean on another converter: U+20AC gives 0xE0 |
            // 2, 0x80 | 0x02 and 0x80 | 0x2C, which is E2 82 AC.
            bytes += static_cast<char>(0xE0 | (code >> 12));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (code >> 18));
            bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
        char16_t out[16];
        const std::size_t units = vextrel::decodeForDisplay(bytes, out);
        ASSERT_LE(units, vextrel::kDisplayUnitsPerByte * bytes.size()) << std::hex << unsigned(code);
        ASSERT_TRUE(std::none_of(out, out + units, breaksOrHides)) << std::hex << unsigned(code);
        // A character shown as itself takes one unit, or two as a surrogate pair, while an escape
        // takes four or six. More than two units therefore means escaped, and isEscapedForDisplay
        // must agree.
        ASSERT_EQ(units > 2, vextrel::isEscapedForDisplay(code)) << std::hex << unsigned(code);
    }
}

TEST(DisplayDecoder, DefaultClassesSplitWordsSpacesAndPunctuation) {
    using vextrel::CharClass;
    // Letters beyond ASCII count as words, and the no-break and ideographic spaces as spaces. The
    // replacement mark is neither, so undecodable bytes do not join the word beside them.
    const std::pair<char32_t, CharClass> cases[] = {
        {U'a', CharClass::Word},       {U'7', CharClass::Word},   {U'_', CharClass::Word},
        {U'п', CharClass::Word},       {U'ö', CharClass::Word},   {U'日', CharClass::Word},
        {U' ', CharClass::Space},      {U'\t', CharClass::Space}, {U'\u00A0', CharClass::Space},
        {U'\u3000', CharClass::Space}, {U'!', CharClass::Other},  {U'.', CharClass::Other},
        {U'—', CharClass::Other},      {U'€', CharClass::Other},  {U'\uFFFD', CharClass::Other},
        {U'\u240D', CharClass::Other},
    };
    for (const auto& [code, cls] : cases)
        EXPECT_EQ(vextrel::defaultCharClass(code), cls) << std::hex << unsigned(code);
}
