#include "engine/log/EntryIndex.h"

#include <array>

#include <cstring>

namespace vextrel {

void EntryIndex::reset() {
    m_starts.clear();
    m_processes.clear();
    m_severities.clear();
    m_starts.push_back(0);
    m_processes.push_back(kNoProcess);
    m_severities.push_back(kNoSeverity);
    std::vector<std::pair<std::size_t, std::string>>().swap(m_structuredData);
    m_details.clear();
    m_lastSite = m_lastThread = kNoSlot;
    std::vector<std::string>().swap(m_sites);
    std::unordered_map<std::string, std::uint32_t>().swap(m_siteIndex);
    std::vector<std::string>().swap(m_threads);
    std::unordered_map<std::string, std::uint32_t>().swap(m_threadIndex);
}

std::uint8_t EntryIndex::levelOfSeverity(std::uint8_t severity) {
    static constexpr std::uint8_t kLevels[8] = {4, 4, 4, 3, 2, 1, 1, 0};
    return kLevels[severity & 7];
}

std::optional<std::uint8_t> EntryIndex::level(std::size_t entry) const {
    const std::uint8_t value = m_severities[entry];
    if (value < kLevelBase)
        return levelOfSeverity(value);
    if (value != kNoSeverity)
        return static_cast<std::uint8_t>(value - kLevelBase);
    return std::nullopt;
}

namespace {

bool sameBytes(const char *at, std::string_view text) {
    return text.empty() || std::memcmp(at, text.data(), text.size()) == 0;
}

// Whether `key` is "a\0b\0c". Inline, with no call for an empty part: it runs for every message.
inline bool isKey(std::string_view key, std::string_view a, std::string_view b, std::string_view c) {
    if (key.size() != a.size() + b.size() + c.size() + 2 || key[a.size()] != '\0' ||
        key[a.size() + 1 + b.size()] != '\0')
        return false;
    const char *const at = key.data();
    return sameBytes(at, a) && sameBytes(at + a.size() + 1, b) && sameBytes(at + a.size() + b.size() + 2, c);
}

} // namespace

std::uint32_t EntryIndex::intern(std::vector<std::string>& table,
                                 std::unordered_map<std::string, std::uint32_t>& index,
                                 const std::string& key) {
    const auto found = index.find(key);
    if (found != index.end())
        return found->second;
    const auto slot = static_cast<std::uint32_t>(table.size());
    index.emplace(key, slot);
    table.push_back(key);
    return slot;
}

// A thread's key in m_threads: "1" and its id's 8 bytes, or "0" and 8 zero bytes; its name follows.
std::array<char, EntryIndex::kThreadIdBytes> EntryIndex::threadKey(const MessageFields& fields) {
    std::array<char, kThreadIdBytes> id{};
    id[0] = fields.threadId ? '1' : '0';
    if (fields.threadId)
        std::memcpy(id.data() + 1, &*fields.threadId, sizeof(std::uint64_t));
    return id;
}

// Each message's place and thread are looked up in the tables without a copy of their texts, and most
// messages come from the place and thread of the one before: addRun checks those first, inline.
std::uint32_t EntryIndex::siteOf(const MessageFields& fields) {
    m_key.assign(fields.file).append(1, '\0').append(fields.function).append(1, '\0').append(fields.category);
    return m_lastSite = intern(m_sites, m_siteIndex, m_key);
}

std::uint32_t EntryIndex::threadOf(const MessageFields& fields) {
    const std::array<char, kThreadIdBytes> id = threadKey(fields);
    m_key.assign(id.data(), id.size()).append(fields.threadName);
    return m_lastThread = intern(m_threads, m_threadIndex, m_key);
}

std::optional<EntryIndex::Details> EntryIndex::details(std::size_t entry) const {
    const auto it = std::lower_bound(m_details.begin(), m_details.end(), entry,
                                     [](const Detail& d, std::size_t e) { return d.entry < e; });
    if (it == m_details.end() || it->entry != entry)
        return std::nullopt;
    Details out;
    if (it->time != kNoTime)
        out.time = it->time;
    out.line = it->line;
    const std::string_view site = m_sites[it->site];
    const std::size_t a = site.find('\0');
    const std::size_t b = site.find('\0', a + 1);
    out.file = site.substr(0, a);
    out.function = site.substr(a + 1, b - a - 1);
    out.category = site.substr(b + 1);
    if (it->thread != kNoThread) {
        const std::string_view thread = m_threads[it->thread];
        if (thread[0] == '1') {
            std::uint64_t id = 0;
            std::memcpy(&id, thread.data() + 1, sizeof id);
            out.threadId = id;
        }
        out.threadName = thread.substr(kThreadIdBytes);
    }
    return out;
}

void EntryIndex::eraseDetails(std::size_t first, std::size_t last) {
    const auto gone = static_cast<std::uint32_t>(last - first);
    const auto tail = std::remove_if(m_details.begin(), m_details.end(),
                                     [&](const Detail& d) { return d.entry >= first && d.entry < last; });
    m_details.erase(tail, m_details.end());
    for (Detail& d : m_details)
        if (d.entry >= last)
            d.entry -= gone;
}

void EntryIndex::setStructuredData(std::size_t entry, std::string data) {
    const auto it = std::lower_bound(m_structuredData.begin(), m_structuredData.end(), entry,
                                     [](const auto& item, std::size_t e) { return item.first < e; });
    if (it != m_structuredData.end() && it->first == entry)
        it->second = std::move(data);
    else
        m_structuredData.insert(it, {entry, std::move(data)});
}

void EntryIndex::shrinkToFit() {
    m_starts.shrinkToFit();
    m_processes.shrinkToFit();
    m_severities.shrinkToFit();
    m_details.shrinkToFit();
    m_structuredData.shrink_to_fit();
}

std::size_t EntryIndex::detailMemoryInUse() const {
    // Each text is held twice, in its table and as its index's key, in a node of the index's own.
    constexpr std::size_t kNodeBytes = sizeof(void *) + sizeof(std::size_t) + sizeof(std::uint32_t);
    std::size_t bytes = m_details.size() * sizeof(Detail);
    for (const auto *table : {&m_sites, &m_threads})
        for (const std::string& text : *table)
            bytes +=
                2 * (sizeof(std::string) + (text.capacity() > 15 ? text.capacity() + 1 : 0)) + kNodeBytes;
    return bytes + (m_siteIndex.bucket_count() + m_threadIndex.bucket_count()) * sizeof(void *);
}

std::size_t EntryIndex::memoryInUse() const {
    std::size_t bytes = m_starts.size() * kBytesPerEntry + detailMemoryInUse();
    for (const auto& [entry, data] : m_structuredData)
        bytes += sizeof(entry) + sizeof(data) + data.capacity();
    return bytes;
}

std::string_view EntryIndex::structuredData(std::size_t entry) const {
    const auto it = std::lower_bound(m_structuredData.begin(), m_structuredData.end(), entry,
                                     [](const auto& item, std::size_t e) { return item.first < e; });
    return it != m_structuredData.end() && it->first == entry ? std::string_view(it->second)
                                                              : std::string_view();
}

void EntryIndex::add(std::size_t start, std::uint32_t process, const EntryOrigin& origin) {
    const MessageFields *fields = origin.fields ? &*origin.fields : nullptr;
    addRun(0, std::span(&start, 1), process, origin.severity, std::span(&fields, 1));
}

EntryIndex::Detail EntryIndex::detailOf(std::size_t entry, const MessageFields& f) {
    Detail detail;
    detail.entry = static_cast<std::uint32_t>(entry);
    detail.line = f.line;
    detail.time = f.time.value_or(kNoTime);
    // A run of messages mostly comes from one place and thread: the last ones found are tried first.
    detail.site = m_lastSite < m_sites.size() && isKey(m_sites[m_lastSite], f.file, f.function, f.category)
                      ? m_lastSite
                      : siteOf(f);
    detail.thread = kNoThread;
    if (f.threadId || !f.threadName.empty()) {
        const bool sameThread = [&] {
            if (m_lastThread >= m_threads.size())
                return false;
            const std::string& key = m_threads[m_lastThread];
            const std::array<char, kThreadIdBytes> id = threadKey(f);
            return key.size() == id.size() + f.threadName.size() &&
                   std::memcmp(key.data(), id.data(), id.size()) == 0 &&
                   sameBytes(key.data() + id.size(), f.threadName);
        }();
        detail.thread = sameThread ? m_lastThread : threadOf(f);
    }
    return detail;
}

void EntryIndex::addRun(std::size_t base, std::span<const std::size_t> starts, std::uint32_t process,
                        std::optional<std::uint8_t> severity, std::span<const MessageFields *const> fields) {
    const std::size_t n = starts.size();
    const std::size_t first = m_starts.size();
    std::size_t last = m_starts.back();
    std::size_t *const added = m_starts.extend(n);
    for (std::size_t i = 0; i < n; ++i) {
        last = std::max(base + starts[i], last);
        added[i] = last;
    }
    std::fill_n(m_processes.extend(n), n, process);
    std::uint8_t *const codes = m_severities.extend(n);
    std::fill_n(codes, n, severity.value_or(kNoSeverity));
    if (fields.empty())
        return;
    // New entries come after every entry that has details: theirs go on the end, room for all at once.
    Detail *const room = m_details.extend(n);
    Detail *out = room;
    for (std::size_t i = 0; i < n; ++i) {
        const MessageFields *const f = fields[i];
        if (!f)
            continue;
        // A syslog severity says it first; a local sender's level otherwise.
        if (!severity && f->level)
            codes[i] = static_cast<std::uint8_t>(kLevelBase + *f->level);
        *out++ = detailOf(first + i, *f);
    }
    m_details.erase(out, room + n);
}

EntryIndex::Room EntryIndex::extend(std::size_t count) {
    std::fill_n(m_severities.extend(count), count, kNoSeverity);
    return {m_starts.extend(count), m_processes.extend(count)};
}

void EntryIndex::offsetProcesses(std::uint32_t delta) {
    if (delta == 0)
        return;
    for (std::uint32_t& slot : m_processes)
        if (slot != kNoProcess)
            slot += delta;
}

void EntryIndex::edited(const LogText& text, std::size_t pos, std::size_t removed, std::size_t inserted) {
    const std::size_t n = m_starts.size();
    // Entries starting at or before pos keep their place; entries starting inside the removed bytes
    // lost their first line's start.
    std::size_t first =
        static_cast<std::size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), pos) - m_starts.begin());
    std::size_t kept = first;
    while (kept < n && m_starts[kept] < pos + removed)
        ++kept;
    for (std::size_t i = kept; i < n; ++i)
        m_starts[i] = m_starts[i] - removed + inserted;
    // An entry that started right after the removed bytes now follows whatever precedes them: still
    // an entry only if that was a line break.
    std::size_t valid = kept;
    if (removed > 0) {
        const std::size_t at = pos + inserted;
        const bool lineStart = at == 0 || (at <= text.size() && text.at(at - 1) == '\n');
        while (valid < n && m_starts[valid] == at && !lineStart)
            ++valid;
    }
    if (valid > first) {
        m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(first),
                       m_starts.begin() + static_cast<std::ptrdiff_t>(valid));
        m_processes.erase(m_processes.begin() + static_cast<std::ptrdiff_t>(first),
                          m_processes.begin() + static_cast<std::ptrdiff_t>(valid));
        m_severities.erase(m_severities.begin() + static_cast<std::ptrdiff_t>(first),
                           m_severities.begin() + static_cast<std::ptrdiff_t>(valid));
        eraseDetails(first, valid);
        // Merged entries take the data of the entry they joined; the later ones move down.
        const std::size_t gone = valid - first;
        std::erase_if(m_structuredData,
                      [&](const auto& item) { return item.first >= first && item.first < valid; });
        for (auto& item : m_structuredData)
            if (item.first >= valid)
                item.first -= gone;
    }
}

void EntryIndex::take(std::size_t entry, std::size_t offset, Taken& taken) const {
    taken.offsets.push_back(offset);
    taken.processes.push_back(m_processes[entry]);
    taken.severities.push_back(m_severities[entry]);
    if (const std::string_view data = structuredData(entry); !data.empty())
        taken.structuredData.emplace_back(taken.offsets.size() - 1, std::string(data));
    if (const std::optional<Details> d = details(entry)) {
        MessageFields fields;
        fields.time = d->time;
        fields.file = d->file;
        fields.line = d->line;
        fields.function = d->function;
        fields.category = d->category;
        fields.threadId = d->threadId;
        fields.threadName = d->threadName;
        taken.fields.emplace_back(taken.offsets.size() - 1, std::move(fields));
    }
}

EntryIndex::Taken EntryIndex::entriesWithin(std::size_t pos, std::size_t count) const {
    Taken taken;
    auto it = std::upper_bound(m_starts.begin(), m_starts.end(), pos);
    for (; it != m_starts.end() && *it <= pos + count; ++it)
        take(static_cast<std::size_t>(it - m_starts.begin()), *it - pos, taken);
    return taken;
}

EntryIndex::Taken EntryIndex::entriesFrom(std::size_t entry) const {
    Taken taken;
    if (entry == 0 || entry >= m_starts.size())
        return taken;
    const std::size_t base = m_starts[entry];
    for (std::size_t e = entry; e < m_starts.size(); ++e)
        take(e, m_starts[e] - base, taken);
    return taken;
}

void EntryIndex::restore(std::size_t pos, std::size_t size, const Taken& taken) {
    if (taken.offsets.empty())
        return;
    // The entry that began right after the bytes was moved to where they began when they went, and an
    // insertion there leaves an entry where it is: it goes back after them. (An entry begins at pos only
    // at a line start, where the one after the bytes stayed an entry of its own, the last one there.)
    if (size > 0 && taken.offsets.back() == size) {
        const std::size_t last = entryAt(pos);
        if (last > 0 && m_starts[last] == pos &&
            (last + 1 == m_starts.size() || m_starts[last + 1] >= pos + size))
            m_starts[last] = pos + size;
    }
    // The bytes came back as one range, so no entry begins inside it but at its end: what is not there
    // yet goes in as one block, before the first entry after the range.
    const auto at = static_cast<std::size_t>(
        std::lower_bound(m_starts.begin(), m_starts.end(), pos + taken.offsets.front()) - m_starts.begin());
    std::vector<std::size_t> starts;
    std::vector<std::size_t> kept; // places in `taken`
    for (std::size_t i = 0; i < taken.offsets.size(); ++i) {
        const std::size_t start = pos + taken.offsets[i];
        if (at < m_starts.size() && m_starts[at] <= start)
            break; // an entry begins there already, and what follows it is its own
        starts.push_back(start);
        kept.push_back(i);
    }
    if (starts.empty())
        return;
    std::vector<std::uint32_t> processes;
    std::vector<std::uint8_t> severities;
    for (const std::size_t i : kept) {
        processes.push_back(taken.processes[i]);
        severities.push_back(taken.severities[i]);
    }
    m_starts.insert(at, starts.data(), starts.size());
    m_processes.insert(at, processes.data(), processes.size());
    m_severities.insert(at, severities.data(), severities.size());
    for (auto& item : m_structuredData)
        if (item.first >= at)
            item.first += starts.size();
    std::vector<std::pair<std::size_t, std::string>> data;
    for (const auto& [index, text] : taken.structuredData)
        if (index < kept.size())
            data.emplace_back(at + index, text);
    const auto place =
        std::lower_bound(m_structuredData.begin(), m_structuredData.end(), at,
                         [](const auto& item, std::size_t entry) { return item.first < entry; });
    m_structuredData.insert(place, std::make_move_iterator(data.begin()),
                            std::make_move_iterator(data.end()));
    for (Detail& d : m_details)
        if (d.entry >= at)
            d.entry += static_cast<std::uint32_t>(starts.size());
    std::vector<Detail> details;
    for (const auto& [index, fields] : taken.fields)
        if (index < kept.size())
            details.push_back(detailOf(at + index, fields));
    const auto detailPlace =
        std::lower_bound(m_details.begin(), m_details.end(), at,
                         [](const Detail& d, std::size_t entry) { return d.entry < entry; });
    m_details.insert(static_cast<std::size_t>(detailPlace - m_details.begin()), details.data(),
                     details.size());
}

} // namespace vextrel
