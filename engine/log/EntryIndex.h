#pragma once

#include "engine/memory/FlatArray.h"
#include "engine/text/EntryOrigin.h"
#include "engine/text/LogText.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // An entry beginning at `start` (a line start, not before the last entry's) of a message from
    // `origin`, whose sender is `process` (a slot of a ProcessTable, or kNoProcess).
    void add(std::size_t start, std::uint32_t process, const EntryOrigin& origin = {});
    // Entries of one sender beginning at base + starts[i], in order, each with fields[i] (null: none;
    // `fields` empty: none has any).
    void addRun(std::size_t base, std::span<const std::size_t> starts, std::uint32_t process,
                std::optional<std::uint8_t> severity = std::nullopt,
                std::span<const MessageFields *const> fields = {});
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
        std::vector<std::pair<std::size_t, MessageFields>> fields;       // by place in `offsets`
    };
    // The entries beginning in (pos, pos + count]: those an edit of [pos, pos + count) may end.
    Taken entriesWithin(std::size_t pos, std::size_t count) const;
    // The entries from `entry` (not 0) to the last, their offsets from where `entry` begins.
    Taken entriesFrom(std::size_t entry) const;
    // After `size` bytes holding `taken` went back in at pos: their entries begin again where they
    // began, but where an entry begins already.
    void restore(std::size_t pos, std::size_t size, const Taken& taken);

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
        return value < kLevelBase ? std::optional<std::uint8_t>(value) : std::nullopt;
    }
    // How severe the entry's message is on the senders' scale, 0 debug ... 4 fatal (VEXLINK_LEVEL_):
    // the level a local sender gave, or a syslog severity mapped onto it (debug; info and notice;
    // warning; err; crit, alert and emerg). None when the message said nothing of it.
    std::optional<std::uint8_t> level(std::size_t entry) const;
    static std::uint8_t levelOfSeverity(std::uint8_t severity);

    // The rest of what a local sender said of the entry's message (time, place, thread); null when
    // it said nothing.
    struct Details {
        std::optional<std::uint64_t> time;
        std::string_view file;
        std::uint32_t line = 0;
        std::string_view function;
        std::string_view category;
        std::optional<std::uint64_t> threadId;
        std::string_view threadName;
    };
    std::optional<Details> details(std::size_t entry) const;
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
               m_severities.capacity() + m_structuredData.capacity() * sizeof(m_structuredData[0]) +
               m_details.capacity() * sizeof(Detail);
    }
    static constexpr std::size_t kBytesPerEntry =
        sizeof(std::size_t) + sizeof(std::uint32_t) + sizeof(std::uint8_t);
    // Bytes the entries hold as filled (room reserved not counted), and of those what the entries whose
    // messages carried fields hold beyond kBytesPerEntry each, the texts they name included.
    std::size_t memoryInUse() const;
    std::size_t detailMemoryInUse() const;

    // Bytes an entry whose message carried fields takes beyond the kBytesPerEntry of every entry; each
    // distinct file, function, category and thread is kept once.
    static constexpr std::size_t kDetailBytes = 24;

private:
    static constexpr std::uint8_t kNoSeverity = 0xFF;
    // m_severities holds a syslog severity (0 to 7), kLevelBase + a sender's level, or kNoSeverity.
    static constexpr std::uint8_t kLevelBase = 0x10;

    // What a local sender said of a message beyond its level, for the entries it said it of.
    struct Detail {
        std::uint32_t entry;
        std::uint32_t line;
        std::uint64_t time;   // ns since 1970, or kNoTime
        std::uint32_t site;   // into m_sites: file, function and category
        std::uint32_t thread; // into m_threads, or kNoThread
    };
    static constexpr std::uint64_t kNoTime = UINT64_MAX;
    static constexpr std::uint32_t kNoThread = UINT32_MAX;
    static_assert(sizeof(Detail) == kDetailBytes);
    struct Thread {
        std::optional<std::uint64_t> id;
        std::string name;
    };
    static std::uint32_t intern(std::vector<std::string>& table,
                                std::unordered_map<std::string, std::uint32_t>& index,
                                const std::string& key);
    // The slots of a message's place and thread, found in or added to the tables.
    std::uint32_t siteOf(const MessageFields& fields);
    std::uint32_t threadOf(const MessageFields& fields);
    // The details of a message that carried fields, for the entry it began.
    Detail detailOf(std::size_t entry, const MessageFields& fields);
    // The entry, its offset `offset`, at the end of `taken`.
    void take(std::size_t entry, std::size_t offset, Taken& taken) const;
    // The details of the entries [first, last) go; those of later entries move down by `gone`.
    void eraseDetails(std::size_t first, std::size_t last);

    // Contiguous for the filter's scans, and never copied as they grow.
    FlatArray<std::size_t> m_starts;
    FlatArray<std::uint32_t> m_processes; // slots of a ProcessTable, or kNoProcess
    FlatArray<std::uint8_t> m_severities; // a syslog severity, or kNoSeverity
    // Few entries have structured data: (entry, data), sorted by entry.
    std::vector<std::pair<std::size_t, std::string>> m_structuredData;
    // Details by entry, sorted; the texts they name are kept once each, "file\0function\0category" and
    // "id\0name" (an entry is at most 4 billion: a Detail holds it in 32 bits).
    FlatArray<Detail> m_details;
    std::vector<std::string> m_sites;
    std::unordered_map<std::string, std::uint32_t> m_siteIndex;
    // Each thread as "1" and its id's 8 bytes, or "0" and 8 zero bytes when it has none; then its name.
    static constexpr std::size_t kThreadIdBytes = 1 + sizeof(std::uint64_t);
    static std::array<char, kThreadIdBytes> threadKey(const MessageFields& fields);
    std::vector<std::string> m_threads;
    std::unordered_map<std::string, std::uint32_t> m_threadIndex;
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;
    std::uint32_t m_lastSite = kNoSlot; // the place and thread of the last details set
    std::uint32_t m_lastThread = kNoSlot;
    std::string m_key; // reused for the look-ups
};

} // namespace vextrel
