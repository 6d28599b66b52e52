#include "engine/text/DisplayDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Decoded {
    std::u16string text;
    std::vector<std::uint32_t> offsets;
};

Decoded decode(std::string_view bytes) {
    Decoded d;
    d.text.resize(bytes.size());
    d.offsets.resize(bytes.size() + 1);
    const std::size_t units = vextrel::decodeForDisplay(bytes, d.text.data(), d.offsets.data());
    d.text.resize(units);
    d.offsets.resize(units + 1);
    return d;
}

} // namespace

TEST(DisplayDecoder, ShowsEveryByteAsOneVisibleCharacterOrItsSequence) {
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
        {"a\rb", u"a\u240Db", {0, 1, 2, 3}},           // a lone CR shows as its picture
        {std::string_view("\t\0\x1B\x7F", 4), u"\t\u2400\u241B\u2421", {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        const Decoded d = decode(c.bytes);
        EXPECT_TRUE(d.text == c.shown);
        EXPECT_EQ(d.offsets, c.offsets);
    }
}

TEST(DisplayDecoder, EveryByteValueGivesAtMostOneUnitAndNoRawControl) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    const Decoded d = decode(all);
    EXPECT_EQ(d.text.size(), all.size()); // no byte of this run starts a well-formed sequence
    for (char16_t unit : d.text)
        EXPECT_TRUE(unit == u'\t' || unit >= 0x20) << std::hex << int(unit);
    EXPECT_EQ(std::count(d.text.begin(), d.text.end(), u'\uFFFD'), 128);
}

TEST(DisplayDecoder, DefaultClassesSplitWordsSpacesAndPunctuation) {
    using vextrel::CharClass;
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
