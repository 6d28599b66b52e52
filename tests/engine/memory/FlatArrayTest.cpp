#include "engine/memory/FlatArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using vextrel::FlatArray;

template <typename T> void expectSame(const FlatArray<T>& array, const std::vector<T>& expected) {
    ASSERT_EQ(array.size(), expected.size());
    EXPECT_TRUE(std::equal(array.begin(), array.end(), expected.begin()));
}

// Grows past the size where the array moves into a mapping of its own and on through several
// mremaps, by single elements and by runs (some longer than the array so far), erasing ranges on the
// way (the edits of the log), against a std::vector doing the same.
template <typename T> void growAndEditLikeAVector() {
    std::mt19937 random(7);
    FlatArray<T> array;
    std::vector<T> expected;
    const std::size_t target = 3 * FlatArray<T>::kMappedBytes / sizeof(T);
    while (expected.size() < target) {
        if (random() % 100 == 0) {
            const std::size_t count = random() % 1000 == 0 ? expected.size() + 1 : random() % 300;
            T *const added = array.extend(count);
            for (std::size_t i = 0; i < count; ++i) {
                added[i] = static_cast<T>(random());
                expected.push_back(added[i]);
            }
            continue;
        }
        const auto value = static_cast<T>(random());
        array.push_back(value);
        expected.push_back(value);
        if (random() % 50000 == 0 && expected.size() > 10) {
            const std::size_t first = random() % (expected.size() - 10);
            const std::size_t count = random() % 10;
            array.erase(array.begin() + first, array.begin() + first + count);
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(first),
                           expected.begin() + static_cast<std::ptrdiff_t>(first + count));
        }
        if (expected.size() % 100000 == 0) // through every size class, small and mapped
            expectSame(array, expected);
    }
    expectSame(array, expected);
    EXPECT_GE(array.capacity() * sizeof(T), FlatArray<T>::kMappedBytes);

    // Copies are deep, moves leave the source empty, clear keeps the memory and shrinkToFit then gives
    // everything back.
    FlatArray<T> copy = array;
    copy[0] = static_cast<T>(array[0] + 1);
    expectSame(array, expected);
    FlatArray<T> moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.size(), expected.size());
    array = moved;
    EXPECT_EQ(array[0], moved[0]);
    const std::size_t capacity = array.capacity();
    array.clear();
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(array.capacity(), capacity);
    array.shrinkToFit();
    EXPECT_EQ(array.capacity(), 0u);
    array.push_back(T{1});
    EXPECT_EQ(array.back(), T{1});
}

TEST(FlatArrayTest, GrowsAndEditsAsAVectorDoes) {
    growAndEditLikeAVector<std::uint8_t>();
    growAndEditLikeAVector<std::uint32_t>();
    growAndEditLikeAVector<std::size_t>();
}

// Its own last element pushed back at every size, through every move to new memory: what the entry
// index does when an entry cannot start before the one before it.
TEST(FlatArrayTest, AnElementOfItsOwnIsPushedBackWhileItGrows) {
    FlatArray<std::size_t> array;
    array.push_back(4711);
    const std::size_t target = 3 * FlatArray<std::size_t>::kMappedBytes / sizeof(std::size_t);
    while (array.size() < target)
        array.push_back(array.back());
    EXPECT_EQ(std::count(array.begin(), array.end(), std::size_t{4711}), static_cast<std::ptrdiff_t>(target));
}

} // namespace
