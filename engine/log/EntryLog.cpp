#include "engine/log/EntryLog.h"

#include <algorithm>
#include <utility>

namespace vextrel {

namespace {

// Where LogText::append puts the next entry: after a line break it adds when the text lacks one.
std::size_t nextEntryStart(const LogText& text) {
    if (text.endsLine())
        return text.size();
    return text.size() + 2;
}

} // namespace

EntryLog::EntryLog(LogDisplay& display, ProcessTable processes)
    : m_display(display), m_processes(std::move(processes)) {
    m_display.displayText().setEditObserver(this);
}

EntryLog::~EntryLog() {
    m_display.displayText().setEditObserver(nullptr);
    m_whole.setEditObserver(nullptr);
}

void EntryLog::textEdited(std::size_t pos, std::size_t removed, std::size_t inserted) {
    // Only the whole text is observed; while filtered it is out of the display and not edited.
    m_index.edited(whole(), pos, removed, inserted);
    m_display.displayEdited();
}

bool EntryLog::passesProcess(std::uint32_t slot) const {
    const bool hasPid = slot != EntryIndex::kNoProcess;
    const std::uint32_t pid = hasPid ? m_processes[slot].pid : 0;
    if (m_filter.onlyProcess && (!hasPid || pid != *m_filter.onlyProcess))
        return false;
    if (hasPid && std::find(m_filter.hiddenProcesses.begin(), m_filter.hiddenProcesses.end(), pid) !=
                      m_filter.hiddenProcesses.end())
        return false;
    return true;
}

// A message that came through syslog may come from another machine: its pid is not looked up here.
std::uint32_t EntryLog::senderSlot(const EntryOrigin& origin) {
    if (origin.severity)
        return m_processes.noteRemoteSender(origin.processId);
    return m_processes.noteSender(origin.processId, origin.connection);
}

void EntryLog::beginEntry(const EntryOrigin& origin) {
    const std::uint32_t slot = senderSlot(origin);
    const bool rebuilding = isRebuilding();
    m_index.add(nextEntryStart(whole()), slot, origin);
    if (!origin.structuredData.empty() && origin.structuredData != "-")
        m_index.setStructuredData(m_index.size() - 1, origin.structuredData);
    m_current = {};
    m_display.entryAdded();
    if (!m_filtered || rebuilding) {
        if (!m_filtered)
            m_nextEntry = m_index.size();
        return;
    }
    // Decided here and as its parts arrive, not by the rebuild.
    m_nextEntry = m_index.size();
    m_current.valid = true;
    m_current.entry = m_index.size() - 1;
    m_current.processPasses = passesProcess(slot) && passesLevel(m_current.entry);
}

// The current entry turns out to be shown after some of its parts arrived: copy what it has so far.
void EntryLog::showCurrentFromStart() {
    LogText& display = m_display.displayText();
    display.startLine();
    m_current.shown = true;
    m_current.displayStart = display.size();
    addShown(m_current.entry, display.size());
    const std::size_t from = m_index.start(m_current.entry);
    m_whole.forEachSpan(from, m_whole.size() - from,
                        [&display](std::string_view span) { display.appendRaw(span); });
}

void EntryLog::addShown(std::size_t entry, std::size_t displayStart) {
    ++m_shownCount;
    addRun(entry, entry + 1, displayStart);
}

void EntryLog::addRun(std::size_t first, std::size_t end, std::size_t displayStart) {
    const ShownRun run{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)};
    // Entries after the last run's exist (first is one), so its bytes are known.
    const bool follows = !m_runs.empty() && m_lastRunStart + runBytes(m_runs.back()) == displayStart;
    if (follows) {
        ShownRun& last = m_runs.back();
        if (last.end == run.first) {
            last.end = run.end;
            return;
        }
        if (m_runs.size() - m_blocks.back().firstRun < kRunsPerBlock) {
            m_runs.push_back(run);
            m_lastRunStart = displayStart;
            return;
        }
    }
    // A block of its own when the block is full, or when the display's bytes before the run are not
    // those of the entries before it.
    m_blocks.push_back({displayStart, static_cast<std::uint32_t>(m_runs.size()), follows});
    m_runs.push_back(run);
    m_lastRunStart = displayStart;
}

void EntryLog::removeLastShown() {
    --m_shownCount;
    ShownRun& last = m_runs.back();
    if (--last.end != last.first)
        return;
    m_runs.erase(m_runs.end() - 1, m_runs.end());
    if (m_blocks.back().firstRun == m_runs.size())
        m_blocks.erase(m_blocks.end() - 1, m_blocks.end());
    if (m_runs.empty()) {
        m_lastRunStart = 0;
        return;
    }
    RunPlace place{m_blocks.back().firstRun, m_blocks.size() - 1, m_blocks.back().displayStart};
    for (; place.run + 1 < m_runs.size(); ++place.run)
        place.displayStart += runBytes(m_runs[place.run]);
    m_lastRunStart = place.displayStart;
}

EntryLog::RunPlace EntryLog::runAt(std::size_t displayPos) const {
    const auto it =
        std::upper_bound(m_blocks.begin(), m_blocks.end(), displayPos,
                         [](std::size_t pos, const RunBlock& block) { return pos < block.displayStart; });
    if (it == m_blocks.begin())
        return {m_runs.size(), 0, 0};
    const auto block = static_cast<std::size_t>(it - m_blocks.begin()) - 1;
    if (block + 1 < m_blocks.size() && m_blocks[block + 1].continues &&
        displayPos - m_blocks[block].displayStart > m_blocks[block + 1].displayStart - displayPos) {
        // Nearer the next block's start: back from there to the last run starting at or before it.
        RunPlace place{m_blocks[block + 1].firstRun, block, m_blocks[block + 1].displayStart};
        do {
            --place.run;
            place.displayStart -= runBytes(m_runs[place.run]);
        } while (place.displayStart > displayPos);
        return place;
    }
    const std::size_t blockEnd = block + 1 < m_blocks.size() ? m_blocks[block + 1].firstRun : m_runs.size();
    RunPlace place{m_blocks[block].firstRun, block, m_blocks[block].displayStart};
    while (place.run + 1 < blockEnd) {
        const std::size_t next = place.displayStart + runBytes(m_runs[place.run]);
        if (next > displayPos)
            break;
        ++place.run;
        place.displayStart = next;
    }
    return place;
}

EntryLog::RunPlace EntryLog::nextRun(const RunPlace& place) const {
    RunPlace next{place.run + 1, place.block, 0};
    if (next.run >= m_runs.size())
        return next;
    if (next.block + 1 < m_blocks.size() && m_blocks[next.block + 1].firstRun == next.run) {
        ++next.block;
        next.displayStart = m_blocks[next.block].displayStart;
    } else {
        next.displayStart = place.displayStart + runBytes(m_runs[place.run]);
    }
    return next;
}

// Copies are made of what the whole text still appends to; once its chunk is full, the display's copies
// of it give way to slices of it: same bytes at the same places, so the view notices nothing. Costs a
// comparison of the bytes once per chunk.
void EntryLog::shareSealedCopies() {
    const std::size_t sealed = m_whole.sealedSize();
    if (sealed == m_sealedSeen)
        return;
    m_sealedSeen = sealed;
    LogText& display = m_display.displayText();
    std::size_t pos = std::min(m_copiedFrom, display.size());
    RunPlace place = runAt(pos);
    if (place.run == m_runs.size())
        place = firstRun();
    m_sharedRanges.clear();
    for (; place.run < m_runs.size(); place = nextRun(place)) {
        const ShownRun& run = m_runs[place.run];
        const std::size_t displayStart = place.displayStart;
        const std::size_t wholeStart = m_index.start(run.first);
        const std::size_t wholeEnd = m_index.end(run.end - 1, m_whole.size());
        std::size_t runEnd = std::min(display.size(), displayStart + (wholeEnd - wholeStart));
        if (const RunPlace next = nextRun(place); next.run < m_runs.size())
            runEnd = std::min(runEnd, next.displayStart);
        const std::size_t from = std::max(pos, displayStart);
        if (from >= runEnd)
            continue;
        const std::size_t wholeFrom = wholeStart + (from - displayStart);
        if (wholeFrom >= sealed) {
            pos = from;
            break;
        }
        const std::size_t count = std::min(runEnd - from, sealed - wholeFrom);
        m_sharedRanges.push_back({from, wholeFrom, count});
        pos = from + count;
        if (count < runEnd - from)
            break;
    }
    // Bytes the user changed in the display stay its own.
    display.shareWith(m_whole, m_sharedRanges);
    m_copiedFrom = place.run == m_runs.size() ? display.size() : pos;
}

void EntryLog::append(std::string_view entry) {
    if (!m_filtered) {
        m_display.displayText().append(entry);
        m_display.displayAppended();
        return;
    }
    m_whole.append(entry);
    // While rebuilding, the steps reach this entry later; without beginEntry it belongs to the hidden
    // or shown entry above as a whole, which was decided already.
    if (isRebuilding() || !m_current.valid || !m_current.processPasses)
        return;
    if (m_filter.usesPattern() && !m_current.matched) {
        // On the GUI thread, as a message arrives: the window's bound, not the worker's.
        SearchControl control(nullptr, SearchControl::kScreenWork);
        m_current.matched = m_filter.search->matchesIn(entry, &control);
        // A line given up leaves the entry undecided until a later part of it matches.
        const bool undecided = !m_current.matched && (m_current.undecided || control.skippedLines() > 0);
        if (undecided && !m_current.undecided)
            ++m_undecided;
        else if (!undecided && m_current.undecided)
            --m_undecided;
        m_current.undecided = undecided;
    }
    const bool onlyMatching = m_filter.pattern == EntryFilter::Pattern::OnlyMatching;
    const bool show =
        !m_filter.usesPattern() || (m_current.matched ? onlyMatching : m_current.undecided || !onlyMatching);
    LogText& display = m_display.displayText();
    const bool firstPart = m_current.parts++ == 0;
    if (show && m_current.shown) {
        display.append(entry);
    } else if (show && firstPart) {
        // The usual case: shown from its first line on, appended as it comes.
        m_current.shown = true;
        m_current.displayStart = nextEntryStart(display);
        addShown(m_current.entry, m_current.displayStart);
        display.append(entry);
    } else if (show) {
        showCurrentFromStart();
    } else if (m_current.shown) {
        // Hiding what matches, and a later part (a separator) matched: the entry goes again.
        display.erase(m_current.displayStart, display.size() - m_current.displayStart);
        removeLastShown();
        m_current.shown = false;
        m_copiedFrom = std::min(m_copiedFrom, display.size());
    } else {
        return;
    }
    shareSealedCopies();
    m_display.displayAppended();
}

void EntryLog::appendParts(std::string_view head, std::string_view text) {
    if (!m_filtered) {
        m_display.displayText().appendEntry(head, text);
        m_display.displayAppended();
        return;
    }
    m_parts.assign(head);
    m_parts.append(text);
    append(m_parts);
    releaseLongParts();
}

void EntryLog::appendComposed(const EntryOrigin& origin, const ComposedEntries& entries) {
    const bool structured = (!origin.structuredData.empty() && origin.structuredData != "-") ||
                            (origin.fields && entries.fields.empty());
    if (m_filtered || structured || entries.starts.empty()) {
        // Each entry decided as it comes.
        LogView::appendComposed(origin, entries);
        return;
    }
    const std::uint32_t slot = senderSlot(origin);
    LogText& text = m_display.displayText();
    text.startLine();
    const std::size_t base = text.size();
    m_index.addRun(base, entries.starts, slot, origin.severity, entries.fields);
    m_display.entryAdded();
    m_current = {};
    m_nextEntry = m_index.size();
    text.appendRaw(entries.bytes);
    m_display.displayAppended();
}

void EntryLog::openEntry(std::string_view head) {
    if (m_filtered) {
        m_open = Open::Gathered;
        m_parts.assign(head);
        return;
    }
    m_open = Open::Direct;
    LogText& display = m_display.displayText();
    display.startLine();
    display.appendRaw(head);
    m_display.displayAppended();
}

void EntryLog::appendToEntry(std::string_view bytes) {
    switch (m_open) {
    case Open::Gathered:
        m_parts.append(bytes);
        return;
    case Open::Direct:
        appendDirect(bytes);
        return;
    case Open::None:
        return;
    }
}

void EntryLog::closeEntry() {
    const Open open = std::exchange(m_open, Open::None);
    if (open == Open::Gathered) {
        append(m_parts);
        releaseLongParts();
    } else if (open == Open::Direct) {
        appendDirect("\r\n");
    }
}

void EntryLog::abandonEntry() {
    m_open = Open::None;
    releaseLongParts();
}

// A filter may have come on since the entry was opened: its bytes then go on into the whole text, and
// into the display too when the filter's rebuild has already passed the entry and showed it.
void EntryLog::appendDirect(std::string_view bytes) {
    whole().appendRaw(bytes);
    if (m_filtered && !isRebuilding() && !m_runs.empty() && m_runs.back().end == m_index.size()) {
        m_display.displayText().appendRaw(bytes);
        shareSealedCopies();
    }
    m_display.displayAppended();
}

// The buffer stays for the next entry, unless a long one grew it.
void EntryLog::releaseLongParts() {
    constexpr std::size_t kKeptBytes = 64 * 1024;
    if (m_parts.capacity() > kKeptBytes)
        std::string().swap(m_parts);
}

void EntryLog::appendBatch(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries)
        append(entry);
}

void EntryLog::appendEntries(const std::vector<std::string>& strings, const std::vector<EntryStart>& starts) {
    auto start = starts.begin();
    for (std::size_t i = 0; i < strings.size(); ++i) {
        while (start != starts.end() && start->first == i) {
            beginEntry(start->origin);
            ++start;
        }
        append(strings[i]);
    }
}

void EntryLog::clear() {
    abandonEntry();
    if (m_filtered)
        m_whole.clear();
    m_display.displayCleared();
    m_index.reset();
    // No entry names a sender any more.
    m_processes.clear();
    forgetShown();
    m_current = {};
    m_nextEntry = m_index.size();
    ++m_rebuildGeneration;
    if (m_filtered) {
        // The empty text before any message passes or not like any other.
        if (passesProcess(EntryIndex::kNoProcess) && passesLevel(0) &&
            m_filter.pattern != EntryFilter::Pattern::OnlyMatching)
            addShown(0, 0);
    }
}

void EntryLog::forgetShown() {
    m_runs.clear();
    m_blocks.clear();
    m_lastRunStart = 0;
    m_shownCount = 0;
    m_copiedFrom = 0;
    m_sealedSeen = 0;
}

void EntryLog::replaceLog(OpenedLog&& log, std::size_t keptFrom) {
    LogText text = std::move(log.text);
    EntryIndex index = std::move(log.entries);
    const std::uint32_t first = m_processes.addUnreadSenders(log.processIds);
    index.offsetProcesses(first - log.processBase);

    LogText& old = whole();
    const std::size_t keptEntry = keptFrom == 0 ? 1 : m_index.entryAt(keptFrom - 1) + 1;
    if (keptEntry < m_index.size()) {
        const std::size_t keptStart = m_index.start(keptEntry);
        const EntryIndex::Taken taken = m_index.entriesFrom(keptEntry);
        text.startLine();
        const std::size_t base = text.size();
        text.appendText(old.extract(keptStart, old.size() - keptStart));
        index.restore(base, 0, taken);
    }
    m_index = std::move(index);
    m_current = {};
    // The whole text is the one observed, filtered or not.
    text.setEditObserver(this);
    if (m_filtered) {
        m_whole = std::move(text);
        setFilter(m_filter);
        return;
    }
    m_display.displayText() = std::move(text);
    m_nextEntry = m_index.size();
    ++m_rebuildGeneration;
    m_display.displayReplaced();
}

void EntryLog::setFilter(EntryFilter filter) {
    ++m_rebuildGeneration;
    m_filter = std::move(filter);
    m_current = {};
    m_undecided = 0;
    forgetShown();
    LogText& display = m_display.displayText();
    if (!m_filter.active()) {
        if (m_filtered) {
            display = std::move(m_whole);
            m_whole = LogText();
            m_filtered = false;
            m_display.displayReplaced();
        }
        m_nextEntry = m_index.size();
        m_runs.shrinkToFit();
        m_blocks.shrinkToFit();
        return;
    }
    if (!m_filtered) {
        m_whole = std::move(display);
        m_filtered = true;
    }
    display = LogText();
    m_nextEntry = 0;
    m_display.displayReplaced();
}

bool EntryLog::rebuildStep(std::size_t byteBudget) {
    if (std::unique_ptr<RebuildPiece> piece = takeRebuildPiece(byteBudget, static_cast<std::size_t>(-1))) {
        piece->run();
        finishRebuildPiece(std::move(*piece));
    }
    return !isRebuilding();
}

std::unique_ptr<RebuildPiece> EntryLog::takeRebuildPiece(std::size_t byteBudget, std::size_t maxEntries) {
    // An entry gathering its parts has none of its bytes in the text yet: it is decided once it is whole.
    const std::size_t n = m_index.size() - (m_open == Open::Gathered ? 1 : 0);
    if (!m_filtered || m_nextEntry >= n)
        return nullptr;
    const std::size_t e0 = m_nextEntry;
    const std::size_t lo = m_index.start(e0);
    const std::size_t target = lo + std::min(byteBudget, static_cast<std::size_t>(-1) - lo);
    std::size_t e1 = m_index.entryAt(target) + 1;
    e1 = std::clamp(e1, e0 + 1, n);
    e1 = e0 + std::min(e1 - e0, std::max<std::size_t>(1, maxEntries));
    const std::size_t hi = m_index.end(e1 - 1, m_whole.size());

    auto piece = std::make_unique<RebuildPiece>();
    piece->m_generation = m_rebuildGeneration;
    piece->m_firstEntry = e0;
    piece->m_text = m_whole.snapshot(lo, hi, piece->m_base);
    piece->m_sealedEnd = m_whole.sealedSize();
    piece->m_starts.resize(e1 - e0 + 1);
    for (std::size_t e = e0; e < e1; ++e)
        piece->m_starts[e - e0] = m_index.start(e);
    piece->m_starts.back() = hi;
    // Senders are few: decided once per sender, then looked up per entry.
    std::vector<unsigned char> slotPasses(m_processes.size());
    for (std::size_t slot = 0; slot < slotPasses.size(); ++slot)
        slotPasses[slot] = passesProcess(static_cast<std::uint32_t>(slot)) ? 1 : 0;
    const unsigned char noProcessPasses = passesProcess(EntryIndex::kNoProcess) ? 1 : 0;
    piece->m_passes.resize(e1 - e0);
    for (std::size_t e = e0; e < e1; ++e) {
        const std::uint32_t slot = m_index.process(e);
        piece->m_passes[e - e0] =
            (slot == EntryIndex::kNoProcess ? noProcessPasses : slotPasses[slot]) && passesLevel(e) ? 1 : 0;
    }
    if (m_filter.usesPattern()) {
        piece->m_pattern = m_filter.pattern;
        piece->m_search = m_filter.search;
    }
    return piece;
}

void RebuildPiece::run(const std::atomic<bool> *cancel) {
    SearchControl control(cancel);
    run(control);
}

void RebuildPiece::run(SearchControl& control) {
    const auto cancelled = [&control] { return control.stopped(); };
    m_shown = LogText();
    m_runs.clear();
    m_shownCount = 0;
    m_copiedAt = kNotCopied;
    m_undecided = 0;
    m_completed = false;
    const std::size_t count = m_passes.size();
    const std::size_t lo = m_starts.front() - m_base;
    const std::size_t hi = m_starts.back() - m_base;
    // The entry holding a position of the text, at or after entry e (positions come in order).
    const auto entryFrom = [&](std::size_t e, std::size_t pos) {
        while (e + 1 < count && m_starts[e + 1] <= pos) {
            std::size_t step = 1;
            while (e + step + 1 < count && m_starts[e + step + 1] <= pos)
                step *= 2;
            e += std::max<std::size_t>(1, step / 2);
        }
        return e;
    };
    std::vector<unsigned char> show = m_passes;
    if (m_pattern != EntryFilter::Pattern::Off) {
        std::vector<unsigned char> matched(count, 0);
        std::vector<std::size_t> skippedAt;
        control.recordSkippedLines(&skippedAt);
        std::size_t e = 0;
        m_search->forEach(
            m_text, lo, hi,
            [&](const TextSearch::Match& match) {
                e = entryFrom(e, match.start + m_base);
                matched[e] = 1;
                // One match decides the entry: go on at the next one.
                return e + 1 < count ? m_starts[e + 1] - m_base : TextSearch::kStop;
            },
            &control);
        control.recordSkippedLines(nullptr);
        if (cancelled())
            return;
        const bool wanted = m_pattern == EntryFilter::Pattern::OnlyMatching;
        for (std::size_t i = 0; i < count; ++i)
            show[i] = show[i] && (matched[i] != 0) == wanted;
        // An entry with a line given up and no match elsewhere is shown: neither kind of filter can say
        // it is not for it.
        std::size_t u = 0;
        std::size_t counted = count;
        for (const std::size_t lineStart : skippedAt) {
            u = entryFrom(u, lineStart + m_base);
            if (matched[u] || !m_passes[u] || u == counted)
                continue;
            show[u] = 1;
            ++m_undecided;
            counted = u;
        }
    }

    std::size_t runLo = 0;
    std::size_t runHi = 0;
    bool inRun = false;
    const std::size_t sealed = m_sealedEnd > m_base ? m_sealedEnd - m_base : 0;
    const auto flush = [&] {
        if (!inRun)
            return;
        if (runHi > m_sealedEnd && m_copiedAt == kNotCopied)
            m_copiedAt = m_shown.size() + (runLo >= m_sealedEnd ? 0 : m_sealedEnd - runLo);
        // A short run is copied: its slice would cost more than its bytes (a table entry of 48 bytes), and
        // searching many short slices spread over the whole log reads it line by line from memory, 30
        // times slower than the same bytes side by side (find_bench, a filter showing 1/16). A run at an
        // edge of the piece may go on in the next or the last one, and is shared whatever its length.
        const bool atEdge = runLo == m_starts.front() || runHi == m_starts.back();
        const bool share = atEdge || runHi - runLo >= kShortRun;
        m_shown.appendShared(m_text, runLo - m_base, runHi - runLo, share ? sealed : 0);
        inRun = false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (!show[i]) {
            flush();
            continue;
        }
        if (!inRun) {
            // Entries begin at line starts, so a run ends with a line break unless it ends the log; only
            // the display's text may lack one before the piece (see finishRebuildPiece).
            runLo = runHi = m_starts[i];
            inRun = true;
            const auto entry = static_cast<std::uint32_t>(m_firstEntry + i);
            m_runs.push_back({m_shown.size(), {entry, entry}});
        }
        ++m_runs.back().entries.end;
        ++m_shownCount;
        runHi = m_starts[i + 1];
        if ((i & 0xFFF) == 0 && cancelled())
            return;
    }
    flush();
    m_completed = true;
}

bool EntryLog::finishRebuildPiece(RebuildPiece&& piece) {
    if (!piece.m_completed || piece.m_generation != m_rebuildGeneration || !m_filtered ||
        piece.m_firstEntry != m_nextEntry)
        return false;
    LogText& display = m_display.displayText();
    if (piece.m_shownCount > 0) {
        const bool copiesBefore = m_copiedFrom < display.size();
        display.startLine();
        const std::size_t base = display.size();
        for (const RebuildPiece::Run& run : piece.m_runs)
            addRun(run.entries.first, run.entries.end, base + run.displayStart);
        m_shownCount += piece.m_shownCount;
        if (!copiesBefore)
            m_copiedFrom = base + (piece.m_copiedAt == RebuildPiece::kNotCopied ? piece.m_shown.size()
                                                                                : piece.m_copiedAt);
        display.appendText(std::move(piece.m_shown));
        // The piece's last entry may have grown while the piece ran (an entry still arriving, or the
        // line break put after a typed last line when a message came): the rest of it follows.
        const std::size_t last = m_runs.back().end - 1;
        const std::size_t pieceEnd = piece.m_starts.back();
        const std::size_t liveEnd = m_index.end(last, m_whole.size());
        if (last + 1 == piece.m_firstEntry + piece.m_passes.size() && liveEnd > pieceEnd)
            m_whole.forEachSpan(pieceEnd, liveEnd - pieceEnd,
                                [&display](std::string_view span) { display.appendRaw(span); });
        // The whole text's chunks may have filled since the piece was taken.
        m_sealedSeen = static_cast<std::size_t>(-1);
        shareSealedCopies();
    }
    m_nextEntry = piece.m_firstEntry + piece.m_passes.size();
    m_undecided += piece.m_undecided;
    m_display.displayAppended();
    return true;
}

std::size_t EntryLog::rebuildRemaining() const {
    return isRebuilding() ? m_whole.size() - m_index.start(m_nextEntry) : 0;
}

double EntryLog::rebuildProgress() const {
    if (!isRebuilding() || m_whole.empty())
        return 1.0;
    return static_cast<double>(m_index.start(m_nextEntry)) / static_cast<double>(m_whole.size());
}

std::size_t EntryLog::shownMessageCount() const {
    if (!m_filtered)
        return messageCount();
    const bool preambleShown = !m_runs.empty() && m_runs[0].first == 0;
    return m_shownCount - (preambleShown ? 1 : 0);
}

std::size_t EntryLog::entryAtDisplay(std::size_t displayPos) const {
    if (!m_filtered)
        return m_index.entryAt(displayPos);
    const RunPlace place = runAt(displayPos);
    if (place.run == m_runs.size())
        return 0;
    const ShownRun& run = m_runs[place.run];
    return m_index.entryAt(m_index.start(run.first) + (displayPos - place.displayStart), run.first, run.end);
}

std::size_t EntryLog::wholePosition(std::size_t displayPos) const {
    if (!m_filtered)
        return displayPos;
    const RunPlace place = runAt(displayPos);
    if (place.run == m_runs.size())
        return 0;
    const ShownRun& run = m_runs[place.run];
    return std::min(m_index.start(run.first) + (displayPos - place.displayStart),
                    m_index.end(run.end - 1, m_whole.size()));
}

void EntryLog::levelRanges(std::size_t from, std::size_t to, std::vector<LevelRange>& ranges) const {
    const auto add = [&](std::size_t entry, std::size_t start, std::size_t end) {
        const std::optional<std::uint8_t> level = m_index.level(entry);
        const std::size_t first = std::max(start, from);
        const std::size_t last = std::min(end, to);
        if (level && first < last)
            ranges.push_back({first, last, *level});
    };
    const std::size_t displaySize = m_display.displayText().size();
    if (!m_filtered) {
        for (std::size_t e = m_index.entryAt(from); e < m_index.size() && m_index.start(e) < to; ++e)
            add(e, m_index.start(e), m_index.end(e, displaySize));
        return;
    }
    RunPlace place = runAt(from);
    if (place.run == m_runs.size())
        place = firstRun();
    for (; place.run < m_runs.size() && place.displayStart < to;) {
        const ShownRun& run = m_runs[place.run];
        const std::size_t displayStart = place.displayStart;
        const std::size_t wholeStart = m_index.start(run.first);
        const RunPlace next = nextRun(place);
        // An entry ends where the next shown one starts; the run's last, where the next run does.
        const std::size_t runEnd = next.run < m_runs.size() ? next.displayStart : displaySize;
        std::size_t e = from > displayStart
                            ? m_index.entryAt(wholeStart + (from - displayStart), run.first, run.end)
                            : run.first;
        for (; e < run.end; ++e) {
            const std::size_t start = displayStart + (m_index.start(e) - wholeStart);
            if (start >= to)
                break;
            add(e, start, e + 1 < run.end ? displayStart + (m_index.start(e + 1) - wholeStart) : runEnd);
        }
        place = next;
    }
}

std::optional<std::uint8_t> EntryLog::levelAt(std::size_t displayPos) const {
    return m_index.level(entryAtDisplay(displayPos));
}

std::optional<EntryIndex::Details> EntryLog::detailsAt(std::size_t displayPos) const {
    return m_index.details(entryAtDisplay(displayPos));
}

bool EntryLog::passesLevel(std::size_t entry) const {
    if (!m_filter.minimumLevel)
        return true;
    const std::optional<std::uint8_t> level = m_index.level(entry);
    return level && *level >= *m_filter.minimumLevel;
}

std::optional<std::uint32_t> EntryLog::processIdAt(std::size_t displayPos) const {
    const std::uint32_t slot = m_index.process(entryAtDisplay(displayPos));
    if (slot == EntryIndex::kNoProcess)
        return std::nullopt;
    return m_processes[slot].pid;
}

const ProcessInfo *EntryLog::processInfoAt(std::size_t displayPos) const {
    const std::uint32_t slot = m_index.process(entryAtDisplay(displayPos));
    return slot == EntryIndex::kNoProcess ? nullptr : &m_processes[slot];
}

std::size_t EntryLog::bookkeepingMemory() const {
    return m_index.memoryUse() + m_runs.capacity() * sizeof(ShownRun) +
           m_blocks.capacity() * sizeof(RunBlock);
}

void EntryLog::releaseSpareMemory() {
    m_index.shrinkToFit();
    m_runs.shrinkToFit();
    m_blocks.shrinkToFit();
}

std::size_t EntryLog::bookkeepingInUse() const {
    return m_index.size() * EntryIndex::kBytesPerEntry + m_runs.size() * sizeof(ShownRun) +
           m_blocks.size() * sizeof(RunBlock);
}

} // namespace vextrel
