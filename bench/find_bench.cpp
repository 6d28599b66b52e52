// Finding and filtering in a big log, next to grep on a file holding the same bytes: counting matches of
// a literal and of a regular expression, Find Next to the far end, turning a filter on and off, appending
// while a filter is on, what a filter showing most entries costs in memory and time, the slices a
// 10,000,000-entry log is worked through in, and the filter's bookkeeping per entry; then a sender's
// round trips into the real window while it counts and filters 10,000,000 entries
// (find_bench_window.cpp). Prints figures next to their goals; never fails.
//
//   find_bench [folder]     (default: $TMPDIR or /tmp; the grep file is written there)

#include "bench/FindBenchSupport.h"
#include "engine/log/EntryIndex.h"
#include "engine/log/EntryLog.h"
#include "engine/log/LineComposer.h"
#include "engine/memory/BlockPool.h"
#include "engine/search/TextSearch.h"
#include "engine/text/LogText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#ifdef FIND_BENCH_WINDOW
int windowParts(int argc, char **argv, const std::string& folder, bool typing, bool roundTrips);
#endif

using namespace vextrel;
using vextrel::bench::best;
using vextrel::bench::commandSeconds;
using vextrel::bench::kWords;
using vextrel::bench::onConnection;
using vextrel::bench::seconds;

namespace {

constexpr int kLines = 1'000'000;
constexpr int kRuns = 3;

double grepSeconds(std::vector<std::string> args) {
    return commandSeconds(std::move(args));
}

// A display that is only a text, as the engine sees the view.
class TextDisplay final : public LogDisplay {
public:
    LogText& displayText() override { return text; }
    void displayAppended() override {}
    void displayReplaced() override {}
    void displayCleared() override { text.clear(); }
    LogText text;
};

// The senders are made up: nothing is read about them.
ProcessTable madeUpSenders() {
    return ProcessTable("/dev/null");
}

// A line as the intake composes it with time and pid on, about 75 bytes with its CR LF; valid UTF-8,
// so that grep takes the file for text.
// With `coloured`, the same line as a terminal's colours would make it (the number bold, every word in
// a colour of its own): the text shown is the same, and so are its matches.
std::string makeLine(int number, std::mt19937& random, bool coloured = false) {
    std::string line = std::to_string(number) + ". 14:05:09 PID: " + std::to_string(800 + random() % 8) + " ";
    if (coloured)
        line = "\x1b[1m" + line + "\x1b[0m";
    std::size_t shown = line.size() - (coloured ? 8 : 0);
    while (shown < 66) {
        const std::string_view word = kWords[random() % std::size(kWords)];
        if (coloured)
            line += "\x1b[3" + std::to_string(1 + word.size() % 7) + "m" + std::string(word) + "\x1b[0m";
        else
            line += word;
        shown += word.size() + 1;
        line += ' ';
        const std::string value = std::to_string(random() % 1000);
        line += value;
        line += ' ';
        shown += value.size() + 1;
    }
    return line;
}

void ratio(const char *what, double ours, double theirs, double goal, const char *tool = "grep") {
    if (theirs <= 0) {
        std::printf("%-48s %8.1f ms   (%s did not run)\n", what, ours * 1e3, tool);
        return;
    }
    std::printf("%-48s %8.1f ms   %4s %8.1f ms   ratio %5.2f   goal <= %.1f\n", what, ours * 1e3, tool,
                theirs * 1e3, ours / theirs, goal);
}

// The resident memory of this process, from /proc/self/status, once the heap and the block pools have
// given back what they keep for reuse.
double residentMegabytes() {
    ::malloc_trim(0);
    BlockPool::trimAll();
    std::ifstream status("/proc/self/status");
    std::string field;
    while (status >> field) {
        if (field == "VmRSS:") {
            double kilobytes = 0;
            status >> kilobytes;
            return kilobytes / 1024.0;
        }
    }
    return 0;
}

// Appending the first 200,000 of `lines` as entries while `filter` is on, against appending them without it.
void appendWhileFiltered(const char *what, const EntryFilter& filter, const std::vector<std::string>& lines) {
    const auto appendAll = [&](bool filtered) {
        TextDisplay d;
        EntryLog l(d, madeUpSenders());
        if (filtered) {
            l.setFilter(filter);
            l.rebuildStep();
        }
        return seconds([&] {
            for (int i = 0; i < 200'000; ++i) {
                l.beginEntry(onConnection(800));
                l.append(lines[static_cast<std::size_t>(i)]);
            }
        });
    };
    double without = 1e9;
    double with = 1e9;
    for (int r = 0; r < kRuns; ++r) {
        without = std::min(without, appendAll(false));
        with = std::min(with, appendAll(true));
    }
    std::printf("%-48s %8.1f ms   without %8.1f ms   ratio %5.2f   goal <= 1.3\n", what, with * 1e3,
                without * 1e3, with / without);
}

// A filter that shows 15/16 of 1,000,000 entries, each holding one of sixteen words: what it keeps per
// shown entry, the memory in use with it on, its rebuild against counting its pattern over the same log,
// and appending while it is on against appending without it.
void filterShowingMost() {
    std::mt19937 random(11);
    std::vector<std::string> lines;
    lines.reserve(kLines);
    for (int i = 1; i <= kLines; ++i) {
        std::string line = std::to_string(i) + ". 14:05:09 PID: " + std::to_string(800 + random() % 8) + " " +
                           kWords[random() % std::size(kWords)];
        while (line.size() < 66)
            line += " " + std::to_string(random() % 100000);
        lines.push_back(std::move(line));
    }
    auto hidden = std::make_shared<TextSearch>();
    hidden->setPattern("timeout", {true, false});
    EntryFilter hide;
    hide.pattern = EntryFilter::Pattern::HideMatching;
    hide.search = hidden;

    const double residentBefore = residentMegabytes();
    TextDisplay display;
    EntryLog log(display, madeUpSenders());
    for (const std::string& line : lines) {
        log.beginEntry(onConnection(800));
        log.append(line);
    }
    const LogText& text = log.wholeText();
    const double residentLog = residentMegabytes();
    std::printf("\n%d entries (%.1f MB), each holding one of sixteen words\n", kLines,
                static_cast<double>(text.size()) / 1e6);
    EntryFilter only = hide;
    only.pattern = EntryFilter::Pattern::OnlyMatching;
    for (const auto& [name, filter] : {std::pair{"showing 15/16", hide}, std::pair{"showing 1/16", only}}) {
        log.setFilter({});
        std::size_t counted = 0;
        const double count = best([&] { counted = hidden->count(text); });
        const double rebuild = best([&] {
            log.setFilter({});
            log.setFilter(filter);
            log.rebuildStep();
        });
        const double residentFiltered = residentMegabytes();
        const std::size_t shown = log.shownMessageCount();
        const double listBytes =
            static_cast<double>(log.bookkeepingInUse() - log.entries().size() * EntryIndex::kBytesPerEntry);
        std::printf("A filter %s (%zu shown, %zu matches)\n", name, shown, counted);
        std::printf("%-48s %8.1f bytes per shown entry   goal <= 8\n", "list of shown entries",
                    listBytes / static_cast<double>(shown));
        std::printf("%-48s %8.1f bytes per shown entry (%zu slices)\n",
                    "  and the shown text's table of chunks",
                    static_cast<double>(display.text.tableMemory()) / static_cast<double>(shown),
                    display.text.sliceCount());
        std::printf("%-48s %8.1f MB   log alone %8.1f MB   filter %+.1f MB, %+.0f %%\n",
                    "memory in use with the filter on", residentFiltered - residentBefore,
                    residentLog - residentBefore, residentFiltered - residentLog,
                    100.0 * (residentFiltered - residentLog) / (residentLog - residentBefore));
        ratio("rebuild the filter", rebuild, count, 1.5, "count");
        // Its slices against the same bytes in chunks of their own, as a search on the shown text reads them.
        TextSearch word;
        word.setPattern("buffer", {false, false});
        const LogText copied(display.text.bytes());
        ratio("count a word in the shown text", best([&] { word.count(display.text); }),
              best([&] { word.count(copied); }), 1.2, "copy");
        // What the view asks of each position it paints or points at: the entry shown there.
        std::vector<std::size_t> positions(1'000'000);
        std::mt19937_64 where(5);
        for (std::size_t& pos : positions)
            pos = where() % display.text.size();
        std::size_t sum = 0;
        const double lookups = best([&] {
            for (const std::size_t pos : positions)
                sum += log.entryAtDisplay(pos);
        });
        std::printf("%-48s %8.1f ns a position (%zu)\n", "entry at a position of the shown text",
                    lookups * 1e9 / static_cast<double>(positions.size()), sum % 10);
    }
    log.setFilter({});

    appendWhileFiltered("append 200,000 entries, 15/16 shown", hide, lines);
}

// 10,000,000 entries: how long each slice of the work takes (the GUI thread's longest pause while a
// search or filter runs), and the bookkeeping per entry.
int hugeLog() {
    {
        TextDisplay big;
        EntryLog huge(big, madeUpSenders());
        std::mt19937 r(7);
        for (int i = 1; i <= 10'000'000; ++i) {
            huge.beginEntry(onConnection(800 + static_cast<std::uint32_t>(i % 8)));
            huge.append(std::to_string(i) + ". PID: 80" + std::to_string(i % 8) + " " +
                        kWords[r() % std::size(kWords)]);
        }
        const LogText& hugeText = huge.wholeText();
        constexpr std::size_t kSlice = 8 * 1024 * 1024;
        TextSearch word;
        word.setPattern("timeout", {false, false});
        double longest = 0;
        std::size_t matches = 0;
        const double total = seconds([&] {
            for (std::size_t from = 0; from < hugeText.size();) {
                std::size_t to = std::min(hugeText.size(), from + kSlice);
                if (to < hugeText.size())
                    to = hugeText.lineBreakEnd(hugeText.lineOf(to));
                longest = std::max(longest, seconds([&] { matches += word.count(hugeText, from, to); }));
                from = to;
            }
        });
        std::printf("\n10,000,000 entries, %.0f MB\n", static_cast<double>(hugeText.size()) / 1e6);
        std::printf("%-48s %8.1f ms in slices of 8 MiB, longest slice %.1f ms\n",
                    "count, any case (on the worker)", total * 1e3, longest * 1e3);
        auto hideNone = std::make_shared<TextSearch>();
        hideNone->setPattern("zebrafish", {false, false});
        EntryFilter hide;
        hide.pattern = EntryFilter::Pattern::HideMatching; // shows every entry: the most bookkeeping
        hide.search = hideNone;
        huge.setFilter(hide);
        longest = 0;
        const double filterTotal = seconds([&] {
            bool done = false;
            while (!done)
                longest = std::max(longest, seconds([&] { done = huge.rebuildStep(kSlice / 8); }));
        });
        std::printf("%-48s %8.1f ms in slices of 1 MiB, longest slice %.1f ms\n", "filter on (all shown)",
                    filterTotal * 1e3, longest * 1e3);
        const auto perEntry = [&huge](std::size_t bytes) {
            return static_cast<double>(bytes) / static_cast<double>(huge.messageCount());
        };
        std::printf("%-48s %8.1f bytes per entry filled, %.1f allocated (%zu entries)\n",
                    "filter bookkeeping", perEntry(huge.bookkeepingInUse()),
                    perEntry(huge.bookkeepingMemory()), huge.messageCount());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
    const std::string file = folder + "/vextrel-find-bench.log";
    if (std::getenv("FIND_BENCH_ONLY_10M"))
        return hugeLog();
    if (std::getenv("FIND_BENCH_ONLY_FILTER")) {
        filterShowingMost();
        return 0;
    }
#ifdef FIND_BENCH_WINDOW
    if (std::getenv("FIND_BENCH_ONLY_WINDOW"))
        return windowParts(argc, argv, folder, false, true);
    if (std::getenv("FIND_BENCH_ONLY_TYPING"))
        return windowParts(argc, argv, folder, true, false);
#endif

    // The log, built the way the intake builds it: one entry per message.
    TextDisplay display;
    EntryLog log(display, madeUpSenders());
    std::mt19937 random(42);
    std::vector<std::string> lines;
    lines.reserve(kLines);
    for (int i = 1; i <= kLines; ++i)
        lines.push_back(makeLine(i, random));
    lines.back() += " farneedle"; // only in the last line
    for (const std::string& line : lines) {
        log.beginEntry(onConnection(800 + static_cast<std::uint32_t>(line.size() % 8)));
        log.append(line);
    }
    const LogText& text = log.wholeText();
    {
        std::ofstream out(file, std::ios::binary);
        for (std::string_view span : text.spans())
            out.write(span.data(), static_cast<std::streamsize>(span.size()));
    }
    std::printf("log: %d lines, %.1f MB, %zu entries; grep file %s\n\n", kLines,
                static_cast<double>(text.size()) / 1e6, log.messageCount(), file.c_str());

    const auto countOf = [&text](const char *pattern, TextSearch::Options options) {
        TextSearch search;
        search.setPattern(pattern, options);
        std::size_t n = 0;
        const double s = best([&] { n = search.count(text); });
        return std::pair{s, n};
    };

    const auto [absent, absentCount] = countOf("zebrafish", {true, false});
    ratio("count a literal (absent word)", absent, grepSeconds({"grep", "-cF", "zebrafish", file}), 1.5);
    const auto [literal, literalCount] = countOf("timeout", {true, false});
    ratio("count a literal (frequent word)", literal, grepSeconds({"grep", "-cF", "timeout", file}), 1.5);
    const auto [caseless, caselessCount] = countOf("TIMEOUT", {false, false});
    ratio("count a literal, any case", caseless, grepSeconds({"grep", "-ciF", "TIMEOUT", file}), 1.5);
    const auto [cyrillic, cyrillicCount] = countOf("ОШИБКА", {false, false});
    ratio("count a Cyrillic literal, any case", cyrillic, grepSeconds({"grep", "-ciF", "ОШИБКА", file}), 1.5);
    const char *regex = "PID: 80[37] retry \\d+ ";
    const auto [regexTime, regexCount] = countOf(regex, {true, true});
    ratio("count a regular expression", regexTime, grepSeconds({"grep", "-cP", regex, file}), 1.5);
    std::printf("  (matches: %zu, %zu, %zu, %zu, %zu)\n", absentCount, literalCount, caselessCount,
                cyrillicCount, regexCount);
    ratio("count a literal (absent word), ripgrep", absent,
          commandSeconds({"rg", "--count-matches", "zebrafish", file}), 1.0, "rg");
    // Classes that Unicode widens (\d, \w), next to grep, whose -P takes them for ASCII only.
    for (const char *classes : {"\\d{3}-\\d+", "\\w+@\\w+", "\\d{3} \\w+"}) {
        const double grepTime = grepSeconds({"grep", "-cP", classes, file});
        for (const bool matchCase : {true, false}) {
            const auto [time, n] = countOf(classes, {matchCase, true});
            ratio((std::string("count ") + classes + (matchCase ? ", match case" : ", any case") + " (" +
                   std::to_string(n) + ")")
                      .c_str(),
                  time, matchCase ? grepTime : grepSeconds({"grep", "-ciP", classes, file}), 1.5);
        }
    }

    TextSearch far;
    far.setPattern("farneedle", {true, false});
    const double next = best([&] { far.findNext(text, 0); });
    ratio("Find Next to a match at the far end", next, grepSeconds({"grep", "-m1", "-F", "farneedle", file}),
          1.5);

    // The same lines with a terminal's colours in every one, against the plain log: the search takes
    // the sequences out of each line and puts its matches back on the bytes.
    {
        TextDisplay colouredDisplay;
        EntryLog colouredLog(colouredDisplay, madeUpSenders());
        std::mt19937 again(42);
        for (int i = 1; i <= kLines; ++i) {
            std::string line = makeLine(i, again, true);
            if (i == kLines)
                line += " farneedle";
            colouredLog.beginEntry(onConnection(800));
            colouredLog.append(line);
        }
        const LogText& coloured = colouredLog.wholeText();
        std::printf("every line coloured: %.1f MB\n", static_cast<double>(coloured.size()) / 1e6);
        const auto colouredCount = [&coloured](const char *pattern, TextSearch::Options options) {
            TextSearch search;
            search.setPattern(pattern, options);
            std::size_t n = 0;
            const double s = best([&] { n = search.count(coloured); });
            return std::pair{s, n};
        };
        const auto plainRatio = [](const char *what, double ours, double plain) {
            std::printf("%-48s %8.1f ms   plain %7.1f ms   ratio %5.2f   (no goal)\n", what, ours * 1e3,
                        plain * 1e3, ours / plain);
        };
        const auto [colouredLiteral, colouredLiteralCount] = colouredCount("timeout", {true, false});
        plainRatio("count a literal, every line coloured", colouredLiteral, literal);
        const auto [colouredRegex, colouredRegexCount] = colouredCount(regex, {true, true});
        plainRatio("count a regular expression, every line coloured", colouredRegex, regexTime);
        const double colouredNext = best([&] { far.findNext(coloured, 0); });
        plainRatio("Find Next to the far end, every line coloured", colouredNext, next);
        std::printf("  (matches: %zu, %zu; plain: %zu, %zu)\n", colouredLiteralCount, colouredRegexCount,
                    literalCount, regexCount);
    }

    // Filter on (only entries holding the word) and off again.
    auto search = std::make_shared<TextSearch>();
    search->setPattern("timeout", {true, false});
    EntryFilter filter;
    filter.pattern = EntryFilter::Pattern::OnlyMatching;
    filter.search = search;
    const double filterOn = best([&] {
        log.setFilter({});
        log.setFilter(filter);
        log.rebuildStep();
    });
    const std::size_t shown = log.shownMessageCount();
    const double filterOff = seconds([&] { log.setFilter({}); });
    const double grepC = grepSeconds({"grep", "-c", "timeout", file});
    ratio("filter on over 1,000,000 entries", filterOn, grepC, 2.0);
    ratio("filter off", filterOff, grepC, 2.0);
    std::printf("  (shown %zu of %zu)\n", shown, log.messageCount());

    // Appending while a filter is on, against appending without one.
    appendWhileFiltered("append 200,000 entries while filtered", filter, lines);

    std::remove(file.c_str());
    filterShowingMost();
    if (std::getenv("FIND_BENCH_SKIP_10M"))
        return 0;

    hugeLog();
#ifdef FIND_BENCH_WINDOW
    return windowParts(argc, argv, folder, true, true);
#else
    return 0;
#endif
}
