#pragma once

#include "engine/search/SearchWorker.h"
#include "engine/search/TextSearch.h"
#include "engine/text/LogText.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vextrel {

// The searches the find bar sends to the worker. Each reads a snapshot of the log and the one compiled
// search the bar has, shared: the pattern is compiled once, whoever searches with it. A job that comes
// back holds its snapshot; its owner drops it.
struct SearchJob : SearchWorker::Job {
    SearchJob(std::shared_ptr<const TextSearch> compiled, LogText snapshot)
        : search(std::move(compiled)), text(std::move(snapshot)) {}

    std::shared_ptr<const TextSearch> search;
    LogText text;
    // Lines the search gave up on (SearchControl).
    std::size_t skippedLines = 0;
    // Ran to its end, not cancelled.
    bool completed = false;
};

// Counts the matches in ranges of the text, in pieces spread over the worker's threads. A range counts
// towards `before` (the matches before the current one) or `after`.
struct CountJob final : SearchJob {
    struct Range {
        std::size_t from = 0;
        std::size_t to = 0;
        bool before = false;
    };
    // About 3 ms of a plain search on one thread.
    static constexpr std::size_t kPieceBytes = 8 * 1024 * 1024;

    CountJob(std::shared_ptr<const TextSearch> compiled, LogText snapshot, std::vector<Range> counted)
        : SearchJob(std::move(compiled), std::move(snapshot)), ranges(std::move(counted)) {}
    void run(SearchWorker::Context& context) override;

    std::vector<Range> ranges;
    std::size_t pieceBytes = kPieceBytes;
    std::size_t before = 0;
    std::size_t after = 0;
};

// Find Next or Previous that goes far from where it starts: forwards the first match at or after
// `from`, else the first of all (wrapped); backwards the last before `from`, else the last of all. The
// text is gone through in pieces, as many at once as the worker has threads, the nearest first.
struct FindJob final : SearchJob {
    static constexpr std::size_t kPieceBytes = 4 * 1024 * 1024;

    FindJob(std::shared_ptr<const TextSearch> compiled, LogText snapshot, std::size_t start, bool back)
        : SearchJob(std::move(compiled), std::move(snapshot)), from(start), backwards(back) {}
    void run(SearchWorker::Context& context) override;

    std::size_t from;
    bool backwards;
    std::size_t pieceBytes = kPieceBytes;
    std::optional<TextSearch::Match> match;
    bool wrapped = false;
};

// The matches within ranges of the text (a line or a piece of one each), for highlights the window gave
// up on drawing in time.
struct MatchesJob final : SearchJob {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

    MatchesJob(std::shared_ptr<const TextSearch> compiled, LogText snapshot, Ranges wanted)
        : SearchJob(std::move(compiled), std::move(snapshot)), ranges(std::move(wanted)) {}
    void run(SearchWorker::Context& context) override;

    Ranges ranges;
    std::vector<Ranges> matches; // for each range
};

} // namespace vextrel
