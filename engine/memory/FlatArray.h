#pragma once

#include "engine/memory/BlockPool.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

namespace vextrel {

// A std::vector of plain values, contiguous as a vector is, that grows without copying what it holds:
// past kMappedBytes it lives in its own mapping of whole huge pages, which mremap extends (or moves by
// its page tables). A vector's doubling copies the whole array and touches twice its memory afresh; for
// an index of ten million entries that is a stall of tens of milliseconds on the thread that appends.
//
// In its mapping, the kPreparedBytes past its end are faulted in ahead by BlockPool's preparing thread,
// so that the thread appending does not stop while the kernel clears a page for it (a 2 MiB page takes
// a millisecond or more on a virtual machine).
//
// clear() keeps the memory, as std::vector's does, pages and all: a log cleared and filled again writes
// its index into memory that is already in. shrinkToFit() gives back what the array no longer needs.
template <typename T> class FlatArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
    static constexpr std::size_t kPreparedBytes = std::size_t{2} << 20;

    FlatArray() = default;
    FlatArray(const FlatArray& other) { *this = other; }
    FlatArray(FlatArray&& other) noexcept { swap(other); }
    FlatArray& operator=(const FlatArray& other) {
        if (this != &other) {
            clear();
            reserve(other.m_size);
            if (other.m_size > 0)
                std::memcpy(m_data, other.m_data, other.m_size * sizeof(T));
            m_size = other.m_size;
        }
        return *this;
    }
    FlatArray& operator=(FlatArray&& other) noexcept {
        FlatArray(std::move(other)).swap(*this);
        return *this;
    }
    ~FlatArray() { release(m_data, m_capacity); }

    void swap(FlatArray& other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_preparedBytes, other.m_preparedBytes);
        std::swap(m_prepareAt, other.m_prepareAt);
    }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::size_t capacity() const { return m_capacity; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    const T *begin() const { return m_data; }
    const T *end() const { return m_data + m_size; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }
    T& back() { return m_data[m_size - 1]; }
    const T& back() const { return m_data[m_size - 1]; }

    // By value, as std::vector allows: the value may be one of this array's own, which growing frees.
    void push_back(T value) { *extend(1) = value; }
    // Grows by `count` elements, left as they are (uninitialized) for the caller to write; returns the
    // first of them.
    T *extend(std::size_t count) {
        if (m_size + count > m_capacity)
            reserve(std::max({std::size_t{16}, m_capacity * 2, m_size + count}));
        m_size += count;
        if (m_size >= m_prepareAt)
            prepareAhead();
        return m_data + (m_size - count);
    }
    // Puts `count` elements from `values` (not this array's own) before index `at`, moving those after it.
    void insert(std::size_t at, const T *values, std::size_t count) {
        if (count == 0)
            return; // values may be null, which memcpy must not be given
        const std::size_t after = m_size - at;
        extend(count);
        std::memmove(m_data + at + count, m_data + at, after * sizeof(T));
        std::memcpy(m_data + at, values, count * sizeof(T));
    }
    // Removes [first, last), as std::vector::erase does.
    void erase(const T *first, const T *last) {
        T *const from = m_data + (first - m_data);
        std::memmove(from, last, static_cast<std::size_t>(end() - last) * sizeof(T));
        m_size -= static_cast<std::size_t>(last - first);
    }
    // Empties the array and keeps its memory.
    void clear() {
        m_size = 0;
        if (m_prepareAt != kNever)
            m_prepareAt = 0; // in its mapping: the stretch ahead is looked at again on the next append
    }
    // Gives back the memory past the end, but for the stretch prepared ahead in a mapping. An array that
    // no longer needs a mapping goes back to the heap, and an empty one gives back everything.
    void shrinkToFit() {
        if (m_size == 0) {
            FlatArray().swap(*this); // the memory goes with the empty array swapped out
            return;
        }
        const std::size_t bytes = m_capacity * sizeof(T);
        if (bytes < kMappedBytes) {
            if (void *fitted = std::realloc(m_data, m_size * sizeof(T))) {
                m_data = static_cast<T *>(fitted);
                m_capacity = m_size;
            }
            return;
        }
        if (m_size * sizeof(T) < kMappedBytes / 2) {
            void *heap = std::malloc(m_size * sizeof(T));
            if (!heap)
                return;
            std::memcpy(heap, m_data, m_size * sizeof(T));
            release(m_data, m_capacity);
            m_data = static_cast<T *>(heap);
            m_capacity = m_size;
            m_preparedBytes = 0;
            m_prepareAt = kNever;
            return;
        }
        const std::size_t kept = wholeRegions(std::max(kMappedBytes, m_size * sizeof(T) + kPreparedBytes));
        const std::size_t mapped = wholeRegions(bytes);
        if (kept >= mapped)
            return;
        // Shrinking in place always succeeds: the pages past `kept` go back to the system.
        if (::mremap(m_data, mapped, kept, 0) == MAP_FAILED)
            return;
        m_capacity = kept / sizeof(T);
        m_preparedBytes = std::min(m_preparedBytes, kept);
        m_prepareAt = 0;
    }

    void reserve(std::size_t capacity) {
        if (capacity <= m_capacity)
            return;
        const std::size_t oldBytes = m_capacity * sizeof(T);
        std::size_t bytes = capacity * sizeof(T);
        void *grown = nullptr;
        if (bytes < kMappedBytes) {
            grown = std::realloc(m_data, bytes);
        } else {
            // In huge pages, one fault for each 2 MiB the array grows into instead of one for each 4 KiB:
            // the mapping is whole, aligned regions (see BlockPool::mapAligned), and the capacity all of it.
            bytes = wholeRegions(bytes);
            capacity = bytes / sizeof(T);
            if (oldBytes >= kMappedBytes) {
                grown = BlockPool::growAligned(m_data, wholeRegions(oldBytes), bytes);
            } else if ((grown = BlockPool::mapAligned(bytes))) {
                if (m_size > 0)
                    std::memcpy(grown, m_data, m_size * sizeof(T));
                std::free(m_data);
            }
        }
        if (!grown)
            throw std::bad_alloc();
        m_data = static_cast<T *>(grown);
        m_capacity = capacity;
        if (bytes >= kMappedBytes) {
            // The pages mremap moved stay in; a new mapping has those the copy touched.
            if (oldBytes < kMappedBytes)
                m_preparedBytes = m_size * sizeof(T);
            m_prepareAt = m_size;
        }
    }

private:
    static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

    // Asks for the next stretch of the mapping past the end to be faulted in, once the end has come
    // within half of kPreparedBytes of what was asked for before. The mapping grows ahead of the end
    // for that (only its address space: nothing is touched there but what is prepared).
    void prepareAhead() {
        const std::size_t used = m_size * sizeof(T);
        if (used + kPreparedBytes > m_capacity * sizeof(T))
            reserve(std::max(m_capacity * 2, (used + kPreparedBytes) / sizeof(T) + 1));
        const std::size_t end = used + kPreparedBytes;
        if (end > m_preparedBytes) {
            BlockPool::instance().populateLater(reinterpret_cast<char *>(m_data) + m_preparedBytes,
                                                end - m_preparedBytes);
            m_preparedBytes = end;
        }
        m_prepareAt = (used + kPreparedBytes / 2) / sizeof(T);
    }

    // The bytes of the whole regions a mapping of `bytes` takes.
    static constexpr std::size_t wholeRegions(std::size_t bytes) {
        return (bytes + BlockPool::kRegionBytes - 1) / BlockPool::kRegionBytes * BlockPool::kRegionBytes;
    }

    static void release(T *data, std::size_t capacity) {
        if (capacity * sizeof(T) >= kMappedBytes)
            ::munmap(data, wholeRegions(capacity * sizeof(T)));
        else
            std::free(data);
    }

    T *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::size_t m_preparedBytes = 0;  // of the mapping, from its start: faulted in or asked to be
    std::size_t m_prepareAt = kNever; // the size at which prepareAhead() is next due
};

} // namespace vextrel
