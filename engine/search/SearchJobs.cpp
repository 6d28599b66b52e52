#include "engine/search/SearchJobs.h"

#include <algorithm>

namespace vextrel {

namespace {

struct Piece {
    std::size_t from = 0;
    std::size_t to = 0;
    bool before = false;
};

// [from, to) in pieces of about `bytes`, each but the last ending at a line's end: a match lies within
// one line, and the search of a piece that starts at a line starts afresh there as the search of the
// whole would, so the pieces together find what one search of [from, to) finds.
void cut(const LogText& text, std::size_t from, std::size_t to, std::size_t bytes, bool before,
         std::vector<Piece>& pieces) {
    to = std::min(to, text.size());
    for (std::size_t at = from; at < to;) {
        std::size_t end = std::min(to, at + bytes);
        if (end < to)
            end = std::min(to, text.lineBreakEnd(text.lineOf(end)));
        pieces.push_back({at, end, before});
        at = end;
    }
}

} // namespace

void CountJob::run(SearchWorker::Context& context) {
    std::vector<Piece> pieces;
    for (const Range& range : ranges)
        cut(text, range.from, range.to, pieceBytes, range.before, pieces);
    std::vector<std::size_t> counts(pieces.size());
    std::vector<std::size_t> skipped(pieces.size());
    context.parallel(pieces.size(), [&](std::size_t i) {
        SearchControl control = context.control();
        counts[i] = search->count(text, pieces[i].from, pieces[i].to, &control);
        skipped[i] = control.skippedLines();
        context.addProgress(pieces[i].to - pieces[i].from);
    });
    if (context.cancelled())
        return;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        (pieces[i].before ? before : after) += counts[i];
        skippedLines += skipped[i];
    }
    completed = true;
}

void FindJob::run(SearchWorker::Context& context) {
    // The nearest match in [lo, hi): the first going forwards, the last going backwards. Pieces go in
    // batches of one per thread; the nearest piece of a batch that holds a match has the answer.
    const auto nearest = [&](std::size_t lo, std::size_t hi) -> std::optional<TextSearch::Match> {
        std::vector<Piece> pieces;
        cut(text, lo, hi, pieceBytes, false, pieces);
        if (backwards)
            std::reverse(pieces.begin(), pieces.end());
        const std::size_t threads = context.threads();
        for (std::size_t first = 0; first < pieces.size(); first += threads) {
            const std::size_t n = std::min(threads, pieces.size() - first);
            std::vector<std::optional<TextSearch::Match>> found(n);
            std::vector<std::size_t> skipped(n);
            context.parallel(n, [&](std::size_t k) {
                const Piece& piece = pieces[first + k];
                SearchControl control = context.control();
                search->forEach(
                    text, piece.from, piece.to,
                    [&](const TextSearch::Match& hit) {
                        found[k] = hit;
                        return backwards ? hit.end : TextSearch::kStop;
                    },
                    &control);
                skipped[k] = control.skippedLines();
                context.addProgress(piece.to - piece.from);
            });
            if (context.cancelled())
                return std::nullopt;
            for (std::size_t k = 0; k < n; ++k) {
                skippedLines += skipped[k];
                if (found[k])
                    return found[k];
            }
        }
        return std::nullopt;
    };
    from = std::min(from, text.size());
    match = backwards ? nearest(0, from) : nearest(from, text.size());
    if (!match && !context.cancelled()) {
        match = backwards ? nearest(0, text.size()) : nearest(0, from);
        wrapped = match.has_value();
    }
    completed = !context.cancelled();
}

void MatchesJob::run(SearchWorker::Context& context) {
    matches.resize(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [lo, hi] = ranges[i];
        const std::string bytes = text.copy(lo, std::min(hi, text.size()) - std::min(lo, text.size()));
        SearchControl control = context.control();
        for (std::optional<TextSearch::Match> hit = search->findIn(bytes, 0, &control); hit;
             hit = search->findIn(bytes, hit->end, &control))
            matches[i].emplace_back(lo + hit->start, lo + hit->end);
        if (context.cancelled())
            return;
        if (control.skippedLines() > 0)
            matches[i].clear(); // given up: left without highlights rather than with some of them
    }
    completed = true;
}

} // namespace vextrel
