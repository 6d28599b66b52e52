#pragma once

#include "engine/text/LogText.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

// How far one search may go, and what it met on the way. It stops when its cancel token turns true or
// its deadline passes, and it gives up on a line where a match would take more than `work` steps of
// PCRE2's at one starting place (a pattern that backtracks without end, or one that needs more stack
// than a thread has for it): the search goes on with the next line, and the line is counted here, so
// that a caller can say the search was not complete instead of taking the line for one without a match.
// Both are looked at between calls into PCRE2, and no call does more than about `work` steps, so a search
// stops within a few milliseconds whatever the pattern and the line. One control serves one thread.
class SearchControl {
public:
    using Clock = std::chrono::steady_clock;
    // The worker's bound: about 4 ms of the slowest steps on a 2020s machine.
    static constexpr std::uint32_t kWorkerWork = 1u << 20;
    // The GUI thread's: a line over it is left to the worker.
    static constexpr std::uint32_t kScreenWork = 1u << 17;

    SearchControl() = default;
    explicit SearchControl(const std::atomic<bool> *cancel, std::uint32_t work = kWorkerWork)
        : m_cancel(cancel), m_work(work) {}

    void setDeadline(Clock::time_point deadline) { m_deadline = deadline; }
    void setWork(std::uint32_t work) { m_work = work; }
    // Where the starts of the lines given up go, besides being counted.
    void recordSkippedLines(std::vector<std::size_t> *lineStarts) { m_skippedAt = lineStarts; }
    // Called at each look at the cancel token; tests cancel from here at a known point of a search.
    void setCheckHook(std::function<void()> hook) { m_checkHook = std::move(hook); }

    // Cancelled or out of time: the search ended early and what it found is only a part.
    bool stopped() const { return m_stopped; }
    // Lines the search gave up on.
    std::size_t skippedLines() const { return m_skipped; }

private:
    friend class TextSearch;

    bool shouldStop();
    void skip(std::size_t lineStart);
    // The calls into PCRE2 get smaller when a limit is hit and grow again after some go well.
    std::uint32_t stepLimit() const;
    std::size_t window() const;
    bool atSmallest() const { return stepLimit() >= m_work; }
    void limitHit() { ++m_level, m_calm = 0; }
    void callWent();

    const std::atomic<bool> *m_cancel = nullptr;
    std::optional<Clock::time_point> m_deadline;
    std::uint32_t m_work = kWorkerWork;
    std::vector<std::size_t> *m_skippedAt = nullptr;
    std::function<void()> m_checkHook;
    bool m_stopped = false;
    std::size_t m_skipped = 0;
    unsigned m_level = 0;
    unsigned m_calm = 0;
};

// Finds a pattern typed by the user in the log's bytes, line by line like grep: a match never reaches
// over a line break. The pattern is UTF-8; the log is searched as it is, in its chunks, without turning
// it into UTF-16 first (decoding 600 MB to search it is the slow part of a search). Bytes that do not
// decode as UTF-8 never match a printable character.
//
// It matches the text as the view shows it: the terminal colour sequences that the view hides
// (nextSgr in AnsiColours.h) are taken out of a line that holds them before it is matched, and a match
// is put back on the log's bytes, from its first shown byte to its last, taking in the sequences within
// it. Other escape sequences are shown, and matched, as they are. Lines without an ESC cost one look for
// that byte among the bytes PCRE2 has just read.
//
// Regular expressions are PCRE2's, compiled for the JIT, with Unicode's classes: \d, \w, \s and \b know
// Cyrillic as well as Latin. Those classes make PCRE2 several times slower, so the pattern is compiled a
// second time with ASCII's classes, and lines that hold nothing on which the two could differ (for \d,
// no character from the blocks that have digits besides 0 to 9; for \w, nothing beyond ASCII) are
// searched with that one. A literal goes through PCRE2 as a literal pattern: its JIT looks for two of
// its bytes at once with the processor's vector instructions, faster than memmem (11 against 7 ms for a
// word that is not in 73 MB of log), and only PCRE2 knows Unicode case folding here (Cyrillic as well as
// Latin).
//
// Once compiled, a search is only read: several threads may use it at once (each keeps its own match
// data). Every search may be given a SearchControl, which bounds it; without one it runs to its end,
// still giving up on lines over the worker's bound.
class TextSearch {
public:
    struct Options {
        bool matchCase = false;
        bool regex = false;
    };
    // A match as byte offsets, end exclusive; never empty.
    struct Match {
        std::size_t start = 0;
        std::size_t end = 0;
        bool operator==(const Match&) const = default;
    };
    static constexpr std::size_t kStop = static_cast<std::size_t>(-1);
    // The bytes of a line on which the pattern's Unicode classes could mean otherwise than ASCII's: all
    // bytes from `from` on, and some lead bytes below it.
    struct UnicodeBytes {
        static constexpr std::size_t kLeads = 4;
        unsigned char from = 0xFF; // 0xFF alone is never UTF-8: marking it changes nothing
        std::array<unsigned char, kLeads> leads{};
        std::size_t leadCount = 0;

        bool any() const { return from < 0xFF || leadCount > 0; }
        bool marks(unsigned char b) const {
            return b >= from ||
                   std::find(leads.begin(), leads.begin() + leadCount, b) != leads.begin() + leadCount;
        }
    };

    TextSearch();
    ~TextSearch();
    TextSearch(const TextSearch&) = delete;
    TextSearch& operator=(const TextSearch&) = delete;

    // Compiles the pattern. False when it does not compile: error() says why, errorOffset() where.
    // An empty pattern compiles and matches nothing.
    bool setPattern(std::string_view utf8, Options options);
    bool isValid() const { return m_valid; }
    bool isEmpty() const { return m_pattern.empty(); }
    const std::string& pattern() const { return m_pattern; }
    Options options() const { return m_options; }
    const std::string& error() const { return m_error; }
    std::size_t errorOffset() const { return m_errorOffset; }

    // The first match at or after `from` in bytes that hold whole lines (line breaks LF or CR LF; the
    // last line may lack its break). Offsets are into `bytes`.
    std::optional<Match> findIn(std::string_view bytes, std::size_t from = 0,
                                SearchControl *control = nullptr) const;
    bool matchesIn(std::string_view bytes, SearchControl *control = nullptr) const {
        return findIn(bytes, 0, control).has_value();
    }

    // Calls visit for every match in the text that starts in [from, to), in order. visit returns where
    // the search goes on (at least the match's end), or kStop.
    void forEach(const LogText& text, std::size_t from, std::size_t to,
                 const std::function<std::size_t(const Match&)>& visit,
                 SearchControl *control = nullptr) const;
    std::size_t count(const LogText& text) const { return count(text, 0, text.size()); }
    // Matches that start in [from, to), not overlapping one another.
    std::size_t count(const LogText& text, std::size_t from, std::size_t to,
                      SearchControl *control = nullptr) const;
    // The first match starting at or after `from`.
    std::optional<Match> findNext(const LogText& text, std::size_t from,
                                  SearchControl *control = nullptr) const;
    // The last match starting before `before`.
    std::optional<Match> findPrevious(const LogText& text, std::size_t before,
                                      SearchControl *control = nullptr) const;

private:
    struct Shown;
    class ByteScan;
    class Scan;
    struct Code {
        void *code = nullptr; // pcre2_code_8
        bool jit = false;
    };

    void release();

    std::string m_pattern;
    Options m_options;
    bool m_valid = true;
    bool m_never = true; // nothing can match: an empty pattern, or a literal holding a line break
    std::string m_error;
    std::size_t m_errorOffset = 0;
    Code m_unicode; // the pattern as the user means it
    Code m_ascii;   // with ASCII's classes, for lines where they mean the same; none when never needed
    UnicodeBytes m_unicodeBytes;
    int m_required = -1; // an ASCII byte every match holds (not a letter: case would change it), or -1
};

} // namespace vextrel
