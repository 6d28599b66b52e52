// A saved log read back: which lines begin entries, with which sender.

#include "engine/log/SavedLogFormat.h"
#include "engine/log/EntryLog.h"
#include "engine/log/Intake.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

// The two vectors run in parallel: `starts[i]` is the byte offset where an entry begins and
// `pids[i]` is its sender. Comparing both at once makes a right offset with a wrong sender fail
// too.
struct Found {
    std::vector<std::size_t> starts;
    std::vector<std::uint32_t> pids;
    bool operator==(const Found&) const = default;
};

// Lets a failed EXPECT_EQ print readable entries, such as "[29 pid 5][42 pid 6]". The index runs
// over `starts` and is used on `pids` as well, so both must have the same length.
std::ostream& operator<<(std::ostream& out, const Found& found) {
    for (std::size_t i = 0; i < found.starts.size(); ++i)
        out << "[" << found.starts[i] << " pid " << found.pids[i] << "]";
    return out;
}

// The text scanned in pieces of `piece` bytes, in one stretch or in stretches that begin at `cuts`.
Found scan(std::string_view text, std::size_t piece, const std::vector<std::size_t>& cuts = {}) {
    Found found;
    std::vector<std::size_t> bounds{0};
    // A cut is kept only if it lies beyond the last bound and before the end of the text, so cuts
    // have to come in ascending order. For 30 bytes, cuts {10, 20} give the bounds 0, 10, 20, 30.
    // An empty text still gets one stretch, from 0 to 0, which feeds nothing but is finished.
    for (const std::size_t cut : cuts)
        if (cut > bounds.back() && cut < text.size())
            bounds.push_back(cut);
    bounds.push_back(text.size());
    for (std::size_t s = 0; s + 1 < bounds.size(); ++s) {
        const std::size_t from = bounds[s];
        const std::size_t to = bounds[s + 1];
        // The scanner is given up to three bytes from before its stretch, enough for a line break
        // followed by an empty CR LF line. A stretch from 10 gets bytes 7 to 9, one from 1 gets
        // byte 0, and one from 0 gets nothing.
        EntryScanner scanner(from, text.substr(from >= 3 ? from - 3 : 0, std::min<std::size_t>(from, 3)));
        for (std::size_t at = from; at < to; at += piece)
            scanner.feed(text.substr(at, std::min(piece, to - at)));
        // The bytes after the stretch let a head that begins in it but runs past its end still be
        // recognised. At the end of the text this is an empty view, as `substr` accepts a position
        // equal to the size.
        scanner.finish(text.substr(to, kEntryHeadBytes));
        // The scanner was told where its stretch begins, so its starts are appended unshifted, as
        // offsets into the whole text.
        found.starts.insert(found.starts.end(), scanner.starts.begin(), scanner.starts.end());
        found.pids.insert(found.pids.end(), scanner.processIds.begin(), scanner.processIds.end());
    }
    return found;
}

} // namespace

// Each line is parsed by itself. `whole` says whether the line is complete, `pid` is empty where
// the line must not count as a head, and `alone` marks a complete head with no text after it. The
// process id has to fit 32 bits: 4294967295 is accepted, 4294967296 is not.
TEST(SavedLogFormat, HeadsOfEveryFormTheComposerWrites) {
    const struct {
        const char *line;
        bool whole;
        std::optional<std::uint32_t> pid;
        bool alone;
    } cases[] = {
        {"12. PID: 812 Init done", true, 812, false},
        {"12. 14:05:09 PID: 812 Init done", true, 812, false},
        {"14:05:09 PID: 812 Init done", true, 812, false},
        {"PID: 812 Init done", true, 812, false},
        {"12. 2:05:09 PM PID: 812 x", true, 812, false},
        {"12. PM 2:05:09 PID: 812 x", true, 812, false},
        {"12. 14.05.09 PID: 7 x", true, 7, false},
        {"3. 02:05:09 nachm. PID: 7 x", true, 7, false},
        {"12. PID: 812 ", true, 812, true},   // an empty text, or the header layout's head line
        {"12. PID: 812 \r", true, 812, true}, // with the CR of its line break
        {"12. 14:05:09 PID: 812 ", true, 812, true},
        {"12. PID: 812 ", false, 812, false}, // only the line's first bytes: more may follow
        {"-2147483648. PID: 1 wrapped", true, 1, false},
        {"12. PID: 4294967295 x", true, 4294967295u, false},
        {"12. PID: 812 child PID: 99 started", true, 812, false},
        {"12. PID: 4294967296 x", true, std::nullopt, false},
        {"12. PID: 812", true, std::nullopt, false},  // the head always ends with a space
        {"12. Init done", true, std::nullopt, false}, // numbers without the process id: text
        {"14:05:09 Init done", true, std::nullopt, false},
        {"Debug  message information:", true, std::nullopt, false},
        {"12. Debug PID: 812 x", true, std::nullopt, false},
        {"x 12. PID: 812 y", true, std::nullopt, false},
        {"12.PID: 812 x", true, std::nullopt, false},
        {"12. PID: -5 x", true, std::nullopt, false},
        {"12. 1:2:3 PID: 5 x", true, std::nullopt, false},
        {"12. 14:05-09 PID: 5 x", true, std::nullopt, false},
        {"12. 14:05:09 AM PM PID: 5 x", true, std::nullopt, false},
        {"12345678901. PID: 5 x", true, std::nullopt, false},
        {"", true, std::nullopt, false},
        {"--------------------------------------------------------------------------------", true,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<EntryHead> head = parseEntryHead(c.line, c.whole);
        // Stops the test on a mismatch, so that `*c.pid` below is read only when it holds a value.
        ASSERT_EQ(head.has_value(), c.pid.has_value());
        if (head) {
            EXPECT_EQ(head->processId, *c.pid);
            EXPECT_EQ(head->alone, c.alone);
        }
    }
}

// Where entries begin in texts with every kind of line around them, whatever the pieces they come in
// and wherever the stretches that scan them begin.
TEST(SavedLogFormat, EntriesBeginAtTheirHeadsOrTheEmptyLineAbove) {
    // With the 10 bytes of "1. PID: 5 " and the CR LF, the first line takes 312 bytes, which is
    // where the second entry has to begin.
    const std::string longText(300, 'y');
    // Starts are byte offsets with line breaks counted. In "header layout, CR LF" the first head
    // is at 9, but its entry begins at 7, at the empty line above it.
    const struct {
        const char *name;
        std::string text;
        Found found;
    } cases[] = {
        {"empty", "", {}},
        {"the initial line and two entries",
         "Debug  message information:\r\n1. PID: 5 a\r\n2. PID: 6 b\r\n",
         {{29, 42}, {5, 6}}},
        {"LF line breaks", "1. PID: 5 a\n2. PID: 6 b\n", {{0, 12}, {5, 6}}},
        {"no line break at the end", "x\r\n1. PID: 5 last", {{3}, {5}}},
        {"further lines and separators belong above",
         "1. PID: 5 a\r\nsecond line\r\n" + std::string(80, '-') + "\r\n2. PID: 6 b\r\n",
         {{0, 108}, {5, 6}}},
        {"header layout, CR LF",
         "Debug\r\n\r\n1. PID: 5 \r\ntext\r\n\r\n2. 14:05:09 PID: 6 \r\nmore\r\n",
         {{7, 27}, {5, 6}}},
        {"header layout, LF", "\n1. PID: 5 \ntext\n\n2. PID: 6 \nmore\n", {{0, 17}, {5, 6}}},
        {"header layout at the very start", "\r\n1. PID: 5 \r\ntext\r\n", {{0}, {5}}},
        {"a head alone without an empty line above is where it is", "a\r\n1. PID: 5 \r\n", {{3}, {5}}},
        {"a head on a long line", "1. PID: 5 " + longText + "\r\n2. PID: 6 " + longText, {{0, 312}, {5, 6}}},
        {"CR alone is no line break", "1. PID: 5 a\r2. PID: 6 b\r", {{0}, {5}}},
        {"lines that only look like heads", "12. Init done\r\nPID 5 x\r\n1. PID: 7 y\r\n", {{24}, {7}}},
        {"not UTF-8", "\xff\xfe\r\n1. PID: 5 \xc3\x28\r\n", {{4}, {5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.text, c.text.size() + 1), c.found);
        // Small pieces split heads and CR LF pairs between two feeds; with pieces of one byte,
        // every one of them is split.
        for (std::size_t piece = 1; piece <= 7; ++piece)
            EXPECT_EQ(scan(c.text, piece), c.found) << "pieces of " << piece;
        // One cut at each inner position, including within a head and between CR and LF. The entry
        // at the cut has to be reported by exactly one of the two stretches, neither lost nor
        // found twice.
        for (std::size_t cut = 1; cut < c.text.size(); ++cut)
            EXPECT_EQ(scan(c.text, 5, {cut}), c.found) << "stretches from " << cut;
    }
}

// What the intake puts into a log, saved, is found again entry for entry, sender for sender, under every
// layout that writes the process id: the log the program writes reads back as it was.
TEST(SavedLogFormat, EveryLogTheIntakeWritesWithProcessIdsReadsBackEntryForEntry) {
    // Each bit switches one option, so 0 to 15 covers all sixteen combinations; 5, for example, is
    // Numbers with ToCaption. The process id is not switched, since a line without it is not read
    // as a head.
    for (unsigned bits = 0; bits < 16; ++bits) {
        Options options;
        options.set(Option::Numbers, bits & 1);
        options.set(Option::InsrtTime, bits & 2);
        options.set(Option::ToCaption, bits & 4);
        options.set(Option::Splitter, bits & 8);
        SCOPED_TRACE("options " + std::to_string(bits));
        TextDisplay display;
        EntryLog log(display, unknownProcesses());
        Intake intake(options, log, [] { return TimeOfDay{14, 5, 9}; });
        for (std::uint32_t i = 0; i < 200; ++i) {
            // The test for 7 comes first, so 0 and 77 give the two-line text. Its second line must
            // not be taken for an entry of its own.
            const std::string text = i % 7 == 0    ? "two\r\nlines"
                                     : i % 11 == 0 ? std::string(200, 'z')
                                                   : "message " + std::to_string(i);
            intake.accept(LogView::EntryOrigin(1000 + i % 5), text);
        }
        Found expected;
        // Counting begins at 1 because the scan reports only entries that have a head with a
        // process id, and entry 0 is not expected among them.
        for (std::size_t e = 1; e < log.entries().size(); ++e) {
            expected.starts.push_back(log.entries().start(e));
            expected.pids.push_back(log.processes()[log.entries().process(e)].pid);
        }
        const std::string text = display.text.bytes();
        EXPECT_EQ(scan(text, 4096), expected);
        // The cuts make three stretches: a text of 9000 bytes would be split at 3000 and 4501,
        // wherever in a line these fall.
        EXPECT_EQ(scan(text, 13, {text.size() / 3, text.size() / 2 + 1}), expected);
    }
}
