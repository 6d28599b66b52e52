/*
 * Checks how decodeLogMessage turns a process id, a pointer and a declared byte count into a
 * message. The parameterised cases pin where the text ends: at the first zero byte or at the
 * declared size, whichever comes first. The single tests cover a null pointer with size zero, the
 * largest 32-bit id, bytes above 0x7F and the text's independence from the sender's buffer.
 */
#include "engine/transport/LogMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

using vextrel::decodeLogMessage;

namespace {

struct DecodeCase {
    const char *name;
    std::string_view buffer; // what lies in the sender's memory, possibly beyond the declared size
    std::size_t size;        // the declared byte count
    std::string_view text;
};

class LogMessageDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(LogMessageDecoding, TakesAtMostTheDeclaredBytesUpToTheFirstZero) {
    const DecodeCase& c = GetParam();
    const auto message = decodeLogMessage(812, c.buffer.data(), c.size);
    EXPECT_EQ(message.processId, 812u);
    EXPECT_EQ(message.text, c.text);
}

using namespace std::string_view_literals;
// The sv suffix takes the length from the literal, so "ab\0cd"sv holds five bytes; built from a
// plain pointer, the view would end at the zero after "ab".
INSTANTIATE_TEST_SUITE_P(
    Cases, LogMessageDecoding,
    testing::Values(DecodeCase{"WholeWithoutZero", "Init done"sv, 9, "Init done"sv},
                    DecodeCase{"BytesBeyondTheSizeAreNotRead", "helloXYZ"sv, 5, "hello"sv},
                    DecodeCase{"ZeroCutsTheText", "ab\0cd"sv, 5, "ab"sv},
                    DecodeCase{"ZeroFirstGivesEmpty", "\0abc"sv, 4, ""sv},
                    DecodeCase{"ZeroRightAfterTheSizeIsNotNeeded", "abc\0"sv, 3, "abc"sv},
                    DecodeCase{"SizeZeroGivesEmpty", "abc"sv, 0, ""sv}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

TEST(LogMessage, SizeZeroWithoutDataGivesEmptyText) {
    EXPECT_EQ(decodeLogMessage(1, nullptr, 0).text, "");
}

TEST(LogMessage, ProcessIdIsUnsigned) {
    EXPECT_EQ(decodeLogMessage(4294967295u, "x", 1).processId, 4294967295u);
}

TEST(LogMessage, KeepsEveryNonZeroByteValue) {
    std::string all;
    for (int b = 0x01; b <= 0xFF; ++b)
        all += static_cast<char>(b);
    const auto message = decodeLogMessage(812, all.data(), all.size());
    ASSERT_EQ(message.text.size(), 255u);
    EXPECT_EQ(message.text, all);
}

TEST(LogMessage, KeepsNoPointerIntoTheSendersBuffer) {
    auto buffer = std::make_unique<char[]>(6);
    std::memcpy(buffer.get(), "hello", 6);
    const auto message = decodeLogMessage(812, buffer.get(), 5);
    // Overwriting before the release makes a kept pointer show up as a wrong text even in a build
    // without the sanitizer.
    std::memset(buffer.get(), 'x', 6);
    buffer.reset(); // under AddressSanitizer a kept pointer would now be a use after free
    EXPECT_EQ(message.text, "hello");
}

} // namespace
