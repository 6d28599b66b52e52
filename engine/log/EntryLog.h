#pragma once

#include "engine/log/EntryIndex.h"
#include "engine/log/OpenedLog.h"
#include "engine/log/ProcessInfo.h"
#include "engine/memory/FlatArray.h"
#include "engine/search/TextSearch.h"
#include "engine/text/LogText.h"
#include "engine/text/LogView.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextrel {

// What draws the log: the text it shows and how it hears of changes made behind its back.
class LogDisplay {
public:
    virtual LogText& displayText() = 0;
    // Bytes were added at the end: show them at the next frame.
    virtual void displayAppended() = 0;
    // The text was exchanged for another one.
    virtual void displayReplaced() = 0;
    // Empties the text, and whatever the display keeps about it (caret, scrolling).
    virtual void displayCleared() = 0;
    // The user edited the text.
    virtual void displayEdited() {}
    // Messages' entries began (one, or a run of them), shown or not.
    virtual void entryAdded() {}

protected:
    ~LogDisplay() = default;
};

// Which entries a filter shows. Conditions combine: an entry shows when it passes all of them.
struct EntryFilter {
    enum class Pattern { Off, OnlyMatching, HideMatching };
    Pattern pattern = Pattern::Off;
    std::shared_ptr<const TextSearch> search; // used when pattern is not Off
    std::optional<std::uint32_t> onlyProcess; // a process id
    std::vector<std::uint32_t> hiddenProcesses;
    // Only entries of at least this level (0 debug ... 4 fatal, EntryIndex::level); none: every level.
    std::optional<std::uint8_t> minimumLevel;

    bool usesPattern() const {
        return pattern != Pattern::Off && search && search->isValid() && !search->isEmpty();
    }
    bool active() const { return usesPattern() || onlyProcess || !hiddenProcesses.empty() || minimumLevel; }
};

// Shown entries that follow each other in the whole text, [first, end). The filtered display holds their
// bytes as they are in the whole text, so a position in it maps to one there by an offset, and the run
// takes as many bytes of the display as its entries take of the whole text. Entries are numbered in 32
// bits, as EntryIndex's details are: a log holds at most 4 billion of them.
struct ShownRun {
    std::uint32_t first;
    std::uint32_t end;
};

// A piece of a filter's rebuild, made so that its slow part can run on another thread: it holds what it
// needs of the entries it covers (where they start, whether they pass the process filters) and a snapshot
// of their bytes, so the log may change meanwhile. run() matches the pattern and makes a text of its own
// of the shown entries, slices of the snapshot's chunks, which the entry log then takes over as it is.
class RebuildPiece {
public:
    // Reads nothing but the piece. Stops early when cancel turns true or as the control says; the piece
    // is then of no use (running it again starts afresh). An entry on whose line the search gave up is
    // shown, whether the filter shows or hides what matches, and counted.
    void run(const std::atomic<bool> *cancel = nullptr);
    void run(SearchControl& control);
    bool completed() const { return m_completed; }
    // Entries the pattern could not decide.
    std::size_t undecided() const { return m_undecided; }
    // Bytes of the log the piece covers.
    std::size_t bytes() const { return m_starts.empty() ? 0 : m_starts.back() - m_starts.front(); }

private:
    friend class EntryLog;

    std::uint64_t m_generation = 0;
    std::size_t m_firstEntry = 0;
    LogText m_text;                      // the chunks holding the piece's bytes
    std::size_t m_base = 0;              // where m_text's first byte is in the whole text
    std::vector<std::size_t> m_starts;   // of each entry, then the end of the last
    std::vector<unsigned char> m_passes; // each entry, by the process filters
    EntryFilter::Pattern m_pattern = EntryFilter::Pattern::Off;
    std::shared_ptr<const TextSearch> m_search;

    // Bytes of the whole text from here on were in its last chunk, which appends still write, when the
    // piece was taken: the shown ones among them are copied, not sliced.
    std::size_t m_sealedEnd = 0;

    LogText m_shown;
    struct Run {
        std::size_t displayStart; // in m_shown
        ShownRun entries;
    };
    std::vector<Run> m_runs;
    std::size_t m_shownCount = 0;
    std::size_t m_copiedAt = kNotCopied; // where m_shown's copied bytes begin
    static constexpr std::size_t kNotCopied = static_cast<std::size_t>(-1);
    // Runs of fewer bytes are copied, not sliced.
    static constexpr std::size_t kShortRun = 256;
    std::size_t m_undecided = 0;
    bool m_completed = false;
};

// The log as the intake fills it: the text, its entries with their senders, and the filter over them.
//
// Without a filter the display shows the whole text, and this only keeps the entry index. With one,
// the whole text moves out of the display (a move, not a copy) and the display gets a text of the shown
// entries: the view then needs to know nothing about filtering, and find, copy and painting work on what
// is shown. That text shares the whole text's bytes, as slices of its chunks, and the filter keeps a run
// per stretch of shown entries, not a record per entry. Messages keep arriving into the whole text;
// those that pass the filter are copied to the display too, until the whole text's chunk that holds them
// is full: then the copies become slices of it. Ending the filter moves the whole text back.
//
// Building the shown text for a new filter goes in pieces of a given number of bytes, so a caller can
// keep its window responsive over a huge log: a piece is taken, run (on another thread if need be) and
// finished in turn; entries that arrive meanwhile are reached by later pieces.
class EntryLog final : public LogView, private LogText::EditObserver {
public:
    explicit EntryLog(LogDisplay& display, ProcessTable processes = ProcessTable());
    ~EntryLog();
    EntryLog(const EntryLog&) = delete;
    EntryLog& operator=(const EntryLog&) = delete;

    void append(std::string_view entry) override;
    void appendBatch(const std::vector<std::string>& entries) override;
    void clear() override;
    void beginEntry(const EntryOrigin& origin) override;
    void appendEntries(const std::vector<std::string>& strings,
                       const std::vector<EntryStart>& starts) override;
    void appendParts(std::string_view head, std::string_view text) override;
    // Without a filter, the entries go into the text in one append.
    void appendComposed(const EntryOrigin& origin, const ComposedEntries& entries) override;
    // Without a filter, an open entry's bytes go into the text as they come, so a long one never
    // exists twice; with one, they gather and the entry is appended whole at closeEntry().
    void openEntry(std::string_view head) override;
    void appendToEntry(std::string_view bytes) override;
    void closeEntry() override;
    void abandonEntry() override;

    // The log becomes an opened file's text and entries, its senders getting slots of their own. What the
    // log holds from the first entry that begins at or after `keptFrom` on (messages that came while the
    // file was read) stays, after it, on a line of its own; a message still arriving goes on arriving
    // there. A filter stays and is built again over the new log.
    void replaceLog(OpenedLog&& log, std::size_t keptFrom);

    // Every byte of the log, shown or not: what Save writes.
    const LogText& wholeText() const { return m_filtered ? m_whole : m_display.displayText(); }
    const EntryIndex& entries() const { return m_index; }
    // Entries that went with bytes the user removed begin again once the bytes are back (an undo);
    // only without a filter, where the display's text is the whole one.
    void restoreEntries(std::size_t pos, std::size_t size, const EntryIndex::Taken& taken) {
        if (!m_filtered)
            m_index.restore(pos, size, taken);
    }
    const ProcessTable& processes() const { return m_processes; }
    // Messages in the log (the text before the first is not one).
    std::size_t messageCount() const { return m_index.size() - 1; }

    const EntryFilter& filter() const { return m_filter; }
    bool isFiltered() const { return m_filtered; }
    // Starts showing what the filter lets through; an inactive filter shows everything again at once.
    // Then call rebuildStep() until it returns true (a filter over few entries is done in one step).
    void setFilter(EntryFilter filter);
    bool rebuildStep(std::size_t byteBudget = static_cast<std::size_t>(-1));
    // The next piece of the rebuild, over entries holding about byteBudget bytes (at most maxEntries of
    // them); null when nothing is left. Run it, then hand it to finishRebuildPiece() before taking the
    // next one. Finishing makes what it found shown; false when the piece is stale (a new filter, a Clear,
    // or a piece finished out of turn) and was dropped.
    std::unique_ptr<RebuildPiece> takeRebuildPiece(std::size_t byteBudget, std::size_t maxEntries);
    bool finishRebuildPiece(RebuildPiece&& piece);
    // Bytes of the whole text the rebuild has still to go through.
    std::size_t rebuildRemaining() const;
    bool isRebuilding() const { return m_filtered && m_nextEntry < m_index.size(); }
    // 0 to 1: how much of the log the current rebuild has gone through.
    double rebuildProgress() const;
    // Messages shown now (all of them without a filter).
    std::size_t shownMessageCount() const;
    // Entries shown because the filter's pattern could not decide them (a line on which PCRE2 gave up).
    std::size_t undecidedEntries() const { return m_undecided; }

    // The entry shown at a position of the display's text; the pid of its sender, when it has one.
    std::size_t entryAtDisplay(std::size_t displayPos) const;
    std::optional<std::uint32_t> processIdAt(std::size_t displayPos) const;
    const ProcessInfo *processInfoAt(std::size_t displayPos) const;
    // The place in the whole text of a position of the display's text.
    std::size_t wholePosition(std::size_t displayPos) const;
    // The ranges [first, last) of the display's text within [from, to) that belong to entries with a
    // level (EntryIndex::level), in order, with that level.
    struct LevelRange {
        std::size_t first;
        std::size_t last;
        std::uint8_t level;
    };
    void levelRanges(std::size_t from, std::size_t to, std::vector<LevelRange>& ranges) const;
    // The level and the details (time, place, thread) of the entry shown at a position.
    std::optional<std::uint8_t> levelAt(std::size_t displayPos) const;
    std::optional<EntryIndex::Details> detailsAt(std::size_t displayPos) const;

    // Heap bytes of the filter's bookkeeping: the entry index and the runs of shown entries, as
    // allocated (room reserved included) and as filled.
    std::size_t bookkeepingMemory() const;
    std::size_t bookkeepingInUse() const;
    // Clear keeps the bookkeeping's memory, so that the next log fills memory that is already in; this
    // gives back what the log has not taken again.
    void releaseSpareMemory();

private:
    void textEdited(std::size_t pos, std::size_t removed, std::size_t inserted) override;
    LogText& whole() { return m_filtered ? m_whole : m_display.displayText(); }
    std::uint32_t senderSlot(const EntryOrigin& origin);
    bool passesProcess(std::uint32_t slot) const;
    bool passesLevel(std::size_t entry) const;
    void showCurrentFromStart();
    // The entry was shown at displayStart: it joins the last run or begins one.
    void addShown(std::size_t entry, std::size_t displayStart);
    // Entries [first, end) were shown from displayStart on: they join the last run or begin one.
    void addRun(std::size_t first, std::size_t end, std::size_t displayStart);
    void removeLastShown();
    // A run, the block it is in, and where it begins in the display.
    struct RunPlace {
        std::size_t run;
        std::size_t block;
        std::size_t displayStart;
    };
    // The run holding a position of the display (the last one starting at or before it); its run is
    // runs' size when there is none.
    RunPlace runAt(std::size_t displayPos) const;
    RunPlace firstRun() const { return {0, 0, m_blocks.empty() ? 0 : m_blocks[0].displayStart}; }
    // The run after place's; its run is runs' size after the last.
    RunPlace nextRun(const RunPlace& place) const;
    // Bytes of a run that is not the last one: up to where the entry after it begins.
    std::size_t runBytes(const ShownRun& run) const {
        return m_index.start(run.end) - m_index.start(run.first);
    }
    // The copies in the display of bytes in the whole text's chunks that are full by now become slices.
    void shareSealedCopies();
    void appendDirect(std::string_view bytes);
    void releaseLongParts();
    // No entry is shown any more: the runs, their blocks and what was copied of them are forgotten.
    void forgetShown();

    // The entry being appended while a filter is on, decided as its parts arrive.
    struct Current {
        bool valid = false;
        bool processPasses = false;
        bool matched = false;
        bool undecided = false;
        bool shown = false;
        std::size_t parts = 0; // appended so far
        std::size_t entry = 0;
        std::size_t displayStart = 0;
    };

    LogDisplay& m_display;
    ProcessTable m_processes;
    EntryIndex m_index;
    EntryFilter m_filter;
    bool m_filtered = false;
    LogText m_whole; // the whole text while a filter is on
    std::size_t m_nextEntry = 0;
    std::uint64_t m_rebuildGeneration = 0;
    FlatArray<ShownRun> m_runs; // of shown entries, in order
    // A run holds only its entries, 8 bytes, since a filter showing scattered entries keeps a run per
    // shown entry. Where a run begins in the display is kept for the first of each kRunsPerBlock runs,
    // and for any run that does not begin where the one before it ends; the others begin where the run
    // before them ends, by the entries' starts. A position is found by a binary search over the blocks
    // and a walk over one block's runs, from the end of the block nearer to it.
    struct RunBlock {
        std::size_t displayStart;
        std::uint32_t firstRun;
        // It begins where the block before it ends (that one was full): a walk to a position may come
        // back from it over the runs before it.
        bool continues;
    };
    static constexpr std::size_t kRunsPerBlock = 64;
    FlatArray<RunBlock> m_blocks;
    std::size_t m_lastRunStart = 0; // in the display, of the last run
    std::size_t m_shownCount = 0;
    // The display's bytes from here on may be copies of the whole text's; m_sealedSeen is the whole
    // text's sealedSize() when they were last looked at.
    std::size_t m_copiedFrom = 0;
    std::size_t m_sealedSeen = 0;
    std::vector<LogText::SharedRange> m_sharedRanges; // reused
    std::size_t m_undecided = 0;
    Current m_current;

    // How the open entry's bytes travel: straight into the whole text, or gathered in m_parts.
    enum class Open { None, Direct, Gathered };
    Open m_open = Open::None;
    std::string m_parts; // also the reused buffer of appendParts() while a filter is on
};

} // namespace vextrel
