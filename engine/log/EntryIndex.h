#pragma once

#include "engine/memory/FlatArray.h"
#include "engine/text/LogText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextrel {

// Where each entry of the log begins, and who sent it. An entry is what one message produced: its line
// (several lines in the header layout or when the text holds line breaks) and the separator after it;
// lines the user typed belong to the entry above them. Entry 0 is the text before the first message
// (the initial line) and has no sender. Kept in step with the text: appends add entries, edits move or
// merge them, Clear starts again.
class EntryIndex {
public:
    static constexpr std::uint32_t kNoProcess = UINT32_MAX;

    EntryIndex() { reset(); }

    // Empty again, keeping the memory for the next log (see FlatArray).
    void reset();
    // Gives back what the arrays keep past their ends.
    void shrinkToFit();
    // An entry beginning at `start` (a line start, not before the last entry's).
    void add(std::size_t start, std::uint32_t process, std::optional<std::uint8_t> severity = std::nullopt);
    // Entries of one sender beginning at base + starts[i], in order.
    void addRun(std::size_t base, std::span<const std::size_t> starts, std::uint32_t process,
                std::optional<std::uint8_t> severity = std::nullopt);
    // Room for `count` more entries, of no severity, for the caller to fill in: their starts (ascending,
    // none before the last entry's) and their senders' slots (or kNoProcess). For a whole log read at
    // once, whose stretches several threads may fill at the same time.
    struct Room {
        std::size_t *starts;
        std::uint32_t *processes;
    };
    Room extend(std::size_t count);
    // Moves the slot of every entry that has a sender on by `delta`: the slots were counted from a first
    // one that turned out to be taken.
    void offsetProcesses(std::uint32_t delta);
    // After the user replaced [pos, pos + removed) of `text` by `inserted` bytes. An entry whose first
    // line was joined to the line above (its start deleted, or no longer at a line start) merges into
    // the entry above.
    void edited(const LogText& text, std::size_t pos, std::size_t removed, std::size_t inserted);

    // Entries taken out with the bytes they begin in, to put back with them (an undo).
    struct Taken {
        std::vector<std::size_t> offsets; // from the start of the bytes
        std::vector<std::uint32_t> processes;
        std::vector<std::uint8_t> severities;
        std::vector<std::pair<std::size_t, std::string>> structuredData; // by place in `offsets`
    };
    // The entries beginning in (pos, pos + count]: those an edit of [pos, pos + count) may end.
    Taken entriesWithin(std::size_t pos, std::size_t count) const;
    // The entries from `entry` (not 0) to the last, their offsets from where `entry` begins.
    Taken entriesFrom(std::size_t entry) const;
    // After bytes holding `taken` went back in at pos: their entries begin again where they began,
    // but where an entry begins already.
    void restore(std::size_t pos, const Taken& taken);

    std::size_t size() const { return m_starts.size(); }
    std::size_t start(std::size_t entry) const { return m_starts[entry]; }
    std::size_t end(std::size_t entry, std::size_t textSize) const {
        return entry + 1 < m_starts.size() ? m_starts[entry + 1] : textSize;
    }
    std::uint32_t process(std::size_t entry) const { return m_processes[entry]; }
    // The structured data of the entry's syslog message as sent; empty when it had none.
    void setStructuredData(std::size_t entry, std::string data);
    std::string_view structuredData(std::size_t entry) const;
    // The syslog severity of the entry's message; none for a local message.
    std::optional<std::uint8_t> severity(std::size_t entry) const {
        const std::uint8_t value = m_severities[entry];
        return value == kNoSeverity ? std::nullopt : std::optional<std::uint8_t>(value);
    }
    // The entry holding byte pos: the last one starting at or before it.
    std::size_t entryAt(std::size_t pos) const {
        return static_cast<std::size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), pos) -
                                        m_starts.begin()) -
               1;
    }
    // The same, knowing it is one of the entries [first, last).
    std::size_t entryAt(std::size_t pos, std::size_t first, std::size_t last) const {
        const auto begin = m_starts.begin() + static_cast<std::ptrdiff_t>(first);
        const auto it = std::upper_bound(begin, m_starts.begin() + static_cast<std::ptrdiff_t>(last), pos);
        return it == begin ? first : first + static_cast<std::size_t>(it - begin) - 1;
    }
    std::size_t memoryUse() const {
        return m_starts.capacity() * sizeof(std::size_t) + m_processes.capacity() * sizeof(std::uint32_t) +
               m_severities.capacity() + m_structuredData.capacity() * sizeof(m_structuredData[0]);
    }
    static constexpr std::size_t kBytesPerEntry =
        sizeof(std::size_t) + sizeof(std::uint32_t) + sizeof(std::uint8_t);

private:
    static constexpr std::uint8_t kNoSeverity = 0xFF;

    // Contiguous for the filter's scans, and never copied as they grow.
    FlatArray<std::size_t> m_starts;
    FlatArray<std::uint32_t> m_processes; // slots of a ProcessTable, or kNoProcess
    FlatArray<std::uint8_t> m_severities; // a syslog severity, or kNoSeverity
    // Few entries have structured data: (entry, data), sorted by entry.
    std::vector<std::pair<std::size_t, std::string>> m_structuredData;
};

} // namespace vextrel
