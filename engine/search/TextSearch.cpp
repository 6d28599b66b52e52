#include "engine/search/TextSearch.h"

#include "engine/text/AnsiColours.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vextrel {

namespace {

pcre2_code *codeOf(void *code) {
    return static_cast<pcre2_code *>(code);
}

// PCRE2's JIT keeps what it backtracks to on a stack of its own; the default 32 KiB end a search of
// (x|y)*z at a line of 1,500 x. 8 MiB take lines of some 200,000 repeats; the kernel gives the pages
// only as they are touched.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;
// A run of lines on which ASCII's classes would do, amid lines that need Unicode's, is searched on its
// own only from this size: below it, the call into PCRE2 costs more than it saves.
constexpr std::size_t kMinAsciiRun = 64;
// Lines in a row that hold the byte a pattern needs, after which it is taken to be in every line.
constexpr int kDenseLines = 8;
// Calls that go well at one window size before a larger one is tried again.
constexpr unsigned kCalmCalls = 16;

// What one thread matches with: match data (one pair: only the whole match is used), the limits of the
// next call, and the JIT's stack. A compiled pattern is shared by threads; these are not.
struct Scratch {
    pcre2_match_data *data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack *stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);

    Scratch() { pcre2_jit_stack_assign(context, nullptr, stack); }
    ~Scratch() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
    thread_local Scratch perThread;
    return perThread;
}

std::size_t lineStartIn(std::string_view bytes, std::size_t pos) {
    if (pos == 0)
        return 0;
    const void *lf = ::memrchr(bytes.data(), '\n', pos);
    return lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - bytes.data()) + 1 : 0;
}

// Just past the line break of the line holding pos, or the end.
std::size_t lineEndIn(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size())
        return bytes.size();
    const void *lf = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    return lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - bytes.data()) + 1 : bytes.size();
}

// The first byte at or after `from` that the marks take; bytes.size() when none. Sixteen bytes at a
// time, in the compiler's vectors: a Cyrillic log has a byte past ASCII in almost every eight.
std::size_t firstMarked(std::string_view bytes, std::size_t from, const TextSearch::UnicodeBytes& marks) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    Bytes threshold;
    Bytes leads[TextSearch::UnicodeBytes::kLeads];
    for (int i = 0; i < 16; ++i) {
        threshold[i] = marks.from;
        for (std::size_t k = 0; k < marks.leadCount; ++k)
            leads[k][i] = marks.leads[k];
    }
    std::size_t i = from;
    for (; i + 16 <= n; i += 16) {
        Bytes v;
        std::memcpy(&v, data + i, 16);
        auto hit = v >= threshold;
        for (std::size_t k = 0; k < marks.leadCount; ++k)
            hit |= v == leads[k];
        std::uint64_t halves[2];
        std::memcpy(halves, &hit, sizeof halves);
        if (halves[0] | halves[1])
            break;
    }
    for (; i < n; ++i)
        if (marks.marks(data[i]))
            return i;
    return n;
}

// The bytes of a line that make Unicode's classes in the pattern mean something else than ASCII's. PCRE2's
// UCP changes \d \s \w (and their negations), \b \B and the POSIX classes, nothing else (case folding
// in UTF mode is Unicode's either way). Outside ASCII, \d is \p{Nd}, whose first character past 9 is
// U+0660 (lead byte 0xD9); \s adds U+0085, U+00A0 (lead 0xC2), U+1680, U+180E (0xE1), U+2000 to U+205F
// (0xE2) and U+3000 (0xE3); \w and the POSIX classes take letters of every script, so any byte past
// ASCII. The pattern is read for escapes only, so a \d in a comment counts as well: too many marks cost
// speed, never a wrong match. PCRE2 10.42's JIT without UCP matches no character past ASCII with \D, \S
// or \W when invalid UTF is allowed (the interpreter does): with those, only lines of ASCII alone are
// left to the ASCII classes.
TextSearch::UnicodeBytes unicodeSensitiveBytes(std::string_view pattern) {
    bool digits = false;
    bool spaces = false;
    bool words = pattern.find("[:") != std::string_view::npos;
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '\\')
            continue;
        const char c = pattern[i + 1];
        if (c == 'Q') {
            const std::size_t end = pattern.find("\\E", i + 2);
            if (end == std::string_view::npos)
                break;
            i = end + 1;
            continue;
        }
        digits = digits || c == 'd';
        spaces = spaces || c == 's';
        words = words || c == 'w' || c == 'b' || c == 'B' || c == 'D' || c == 'S' || c == 'W';
        ++i;
    }
    TextSearch::UnicodeBytes marks;
    if (words)
        marks.from = 0x80;
    else if (digits)
        marks.from = 0xD9;
    if (spaces && !words) {
        marks.leads = {0xC2, 0xE1, 0xE2, 0xE3};
        marks.leadCount = 4;
    }
    return marks;
}

} // namespace

bool SearchControl::shouldStop() {
    if (m_stopped)
        return true;
    if (m_checkHook)
        m_checkHook();
    m_stopped = (m_cancel && m_cancel->load(std::memory_order_relaxed)) ||
                (m_deadline && Clock::now() >= *m_deadline);
    return m_stopped;
}

void SearchControl::skip(std::size_t lineStart) {
    ++m_skipped;
    if (m_skippedAt)
        m_skippedAt->push_back(lineStart);
}

// Each call into PCRE2 tries the starts in a window and takes at most stepLimit() steps at each, so it
// does at most about m_work steps in all: the windows and the limits of the levels multiply to it, from
// 64 Ki starts of 16 steps each (a block of the log in one call, which almost every pattern needs) down
// to a single start with all m_work steps. A call that hits its limit is tried again a level smaller,
// so a pattern that needs more steps at a start is given them, and where a single start needs more than
// m_work the line is given up. (PCRE2's match limit counts the steps at each start afresh, so a limit
// alone bounds nothing: it is the window, through PCRE2's offset limit, that bounds a call.)
std::uint32_t SearchControl::stepLimit() const {
    const unsigned shift = 4 + 4 * std::min(m_level, 7u);
    return shift >= 32 ? m_work : std::min<std::uint32_t>(m_work, 1u << shift);
}

std::size_t SearchControl::window() const {
    const std::uint32_t limit = stepLimit();
    return limit >= m_work ? 1 : m_work / limit;
}

void SearchControl::callWent() {
    if (m_level > 0 && ++m_calm >= kCalmCalls) {
        --m_level;
        m_calm = 0;
    }
}

// The bytes of lines that hold SGR sequences as the view shows them: without the sequences, and where
// each one was taken out, so that a match in them is put back on the log's bytes.
struct TextSearch::Shown {
    struct Cut {
        std::size_t shownAt; // the shown byte the sequence stood before
        std::size_t rawEnd;  // just past the sequence in the lines' own bytes
        std::size_t hiddenUpTo() const { return rawEnd - shownAt; }
    };
    std::size_t rawStart = 0; // the lines' first byte in the bytes searched
    std::size_t rawEnd = 0;
    std::string bytes;
    std::vector<Cut> cuts;

    void assign(std::string_view raw, std::size_t start, std::size_t end) {
        rawStart = start;
        rawEnd = end;
        cuts.clear();
        // Sixteen bytes at a time, stored whole and then taken back to the first ESC among them:
        // coloured lines have a sequence every few words, where a call to find each and one to copy
        // what is between them cost more than the bytes.
        using Bytes = unsigned char __attribute__((vector_size(16)));
        Bytes esc;
        for (int k = 0; k < 16; ++k)
            esc[k] = 0x1b;
        bytes.resize(end - start + 16);
        char *out = bytes.data();
        for (std::size_t i = start; i < end;) {
            if (i + 16 <= end) {
                Bytes v;
                std::memcpy(&v, raw.data() + i, 16);
                std::memcpy(out, &v, 16);
                const auto hit = v == esc;
                std::uint64_t halves[2];
                std::memcpy(halves, &hit, sizeof halves);
                if ((halves[0] | halves[1]) == 0) {
                    out += 16;
                    i += 16;
                    continue;
                }
                const auto first = static_cast<std::size_t>(halves[0] ? __builtin_ctzll(halves[0]) / 8
                                                                      : 8 + __builtin_ctzll(halves[1]) / 8);
                out += first;
                i += first;
            } else if (raw[i] != '\x1b') {
                *out++ = raw[i++];
                continue;
            }
            if (const std::size_t length = hiddenLength(raw, i)) {
                i += length;
                // Sequences in a row are one cut: only the last of cuts at one place is ever asked.
                const auto shownAt = static_cast<std::size_t>(out - bytes.data());
                if (!cuts.empty() && cuts.back().shownAt == shownAt)
                    cuts.back().rawEnd = i - start;
                else
                    cuts.push_back({shownAt, i - start});
            } else {
                *out++ = raw[i++];
            }
        }
        bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    }
    // The bytes hidden before the shown byte `at` (with `inclusive`, also those right before it).
    std::size_t hiddenBefore(std::size_t at, bool inclusive) const {
        const auto after = std::partition_point(cuts.begin(), cuts.end(), [&](const Cut& cut) {
            return inclusive ? cut.shownAt <= at : cut.shownAt < at;
        });
        return after == cuts.begin() ? 0 : std::prev(after)->hiddenUpTo();
    }
    // A match starts on its first shown byte and ends after its last one: a sequence just before it or
    // just after it stays out, one within it is taken in.
    Match toRaw(const Match& shown) const {
        return {rawStart + shown.start + hiddenBefore(shown.start, true),
                rawStart + shown.end + hiddenBefore(shown.end, false)};
    }
    // Where the line holding the shown byte `lineStart` starts in the bytes searched.
    std::size_t rawLineStart(std::size_t lineStart) const {
        return rawStart + lineStart + hiddenBefore(lineStart, false);
    }
    // The shown place of `raw` (of the bytes searched): a place within a sequence is where it stood.
    std::size_t toShown(std::size_t raw) const {
        const std::size_t offset = raw - rawStart;
        const auto after = std::partition_point(cuts.begin(), cuts.end(),
                                                [&](const Cut& cut) { return cut.rawEnd <= offset; });
        const std::size_t shown = offset - (after == cuts.begin() ? 0 : std::prev(after)->hiddenUpTo());
        return after == cuts.end() ? shown : std::min(shown, after->shownAt);
    }
};

// The search over one run of lines as their bytes are: which compiled pattern takes which lines, and the
// bounded calls.
class TextSearch::ByteScan {
public:
    // With `shown`, the bytes are those of the lines it holds, and a line given up is recorded at its
    // place in the log's bytes.
    ByteScan(const TextSearch& search, std::string_view bytes, std::size_t base, SearchControl& control,
             const Shown *shown = nullptr)
        : m_search(search), m_bytes(bytes), m_base(base), m_control(control), m_shown(shown) {}

    // The first match at or after `from`; none when there is none, or when the search stopped.
    std::optional<Match> next(std::size_t from);

private:
    void segmentAt(std::size_t from);
    void requiredRunAt(std::size_t from);
    std::optional<Match> inSegment(const Code& code, std::string_view subject, std::size_t subjectOffset,
                                   std::size_t from, std::size_t end);

    const TextSearch& m_search;
    std::string_view m_bytes;
    std::size_t m_base;
    SearchControl& m_control;
    const Shown *m_shown;
    // Lines [m_segmentStart, m_segmentEnd) go to one compiled pattern.
    std::size_t m_segmentStart = 0;
    std::size_t m_segmentEnd = 0;
    bool m_segmentAscii = false;
    // Lines [m_runStart, m_runEnd) hold the byte every match needs, and those before them from where
    // the run was looked for do not.
    std::size_t m_runStart = 0;
    std::size_t m_runEnd = 0;
};

// The search over one run of lines as the view shows them: lines without an SGR sequence (nearly all)
// are searched as their bytes are, lines with one as their shown bytes. The bytes are searched first,
// and only the lines up to the match found are then looked at for a sequence: PCRE2 has just read
// them, so that costs a pass over bytes in the processor's cache instead of one over the memory.
class TextSearch::Scan {
public:
    Scan(const TextSearch& search, std::string_view bytes, std::size_t base, SearchControl& control)
        : m_search(search), m_bytes(bytes), m_base(base), m_control(control) {}
    ~Scan();
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // The first match at or after `from`, as offsets into the bytes; none when there is none, or when
    // the search stopped.
    std::optional<Match> next(std::size_t from);

private:
    static std::vector<std::unique_ptr<Shown>>& spares();
    static std::unique_ptr<Shown> spareShown();
    std::size_t colouredLineIn(std::size_t from, std::size_t until);
    void shownFrom(std::size_t lineStart);

    const TextSearch& m_search;
    std::string_view m_bytes;
    std::size_t m_base;
    SearchControl& m_control;
    std::optional<ByteScan> m_plain;
    // The first match in the bytes from m_rawFrom on, which stays the first from any place up to it.
    bool m_rawKnown = false;
    std::size_t m_rawFrom = 0;
    std::optional<Match> m_raw;
    // The lines [m_clearFrom, m_clearTo) hold no sequence; both are starts of lines.
    std::size_t m_clearFrom = 0;
    std::size_t m_clearTo = 0;
    // Lines [m_shown->rawStart, m_shown->rawEnd) hold sequences, and m_inShown searches their shown
    // bytes. From the thread's spares (see below).
    std::unique_ptr<Shown> m_shown;
    std::optional<ByteScan> m_inShown;
};

// Sequences are looked for at least so far ahead at a time: one call for many matches close together.
constexpr std::size_t kClearAhead = 4 * 1024;
// Lines with sequences at most kShownGap apart are shown and searched as one, up to about kShownMost
// bytes: a call into PCRE2 for each coloured line would cost more than copying the plain lines between.
constexpr std::size_t kShownGap = 1024;
constexpr std::size_t kShownMost = 64 * 1024;

constexpr std::size_t kSpareBytes = 256 * 1024;
constexpr std::size_t kSpares = 4;

// The shown lines of a Scan keep their memory for the next Scan on the thread: a coloured log needs a
// cut every few words, and growing the cuts afresh for each block of 64 KiB took more time (fresh pages
// from the kernel each time) than the search. A spare each for Scans alive at once on a thread.
std::vector<std::unique_ptr<TextSearch::Shown>>& TextSearch::Scan::spares() {
    thread_local std::vector<std::unique_ptr<Shown>> perThread;
    return perThread;
}

std::unique_ptr<TextSearch::Shown> TextSearch::Scan::spareShown() {
    auto& kept = spares();
    if (kept.empty())
        return std::make_unique<Shown>();
    std::unique_ptr<Shown> shown = std::move(kept.back());
    kept.pop_back();
    return shown;
}

TextSearch::Scan::~Scan() {
    // What a very long coloured line needed goes: the spares are for the blocks of a log's chunks.
    if (m_shown && m_shown->bytes.capacity() <= kSpareBytes && m_shown->cuts.capacity() <= kSpareBytes / 4 &&
        spares().size() < kSpares)
        spares().push_back(std::move(m_shown));
}

// The start of the first line holding a sequence from the line holding `from` to the one holding
// `until` (npos: to the end), or npos.
std::size_t TextSearch::Scan::colouredLineIn(std::size_t from, std::size_t until) {
    const std::size_t n = m_bytes.size();
    if (from < m_clearFrom || from > m_clearTo)
        m_clearFrom = m_clearTo = lineStartIn(m_bytes, from);
    const std::size_t target = until == std::string_view::npos ? n : until + 1;
    while (m_clearTo < target) {
        const std::size_t ahead = std::min(n, std::max(target, m_clearTo + kClearAhead));
        if (const SgrSequence sgr = nextHidden(m_bytes, m_clearTo, ahead); sgr.found()) {
            m_clearTo = lineStartIn(m_bytes, sgr.pos);
            break;
        }
        std::size_t end = ahead == n ? n : lineStartIn(m_bytes, ahead);
        if (end <= m_clearTo) { // a line longer than the lookahead
            end = lineEndIn(m_bytes, ahead);
            if (nextHidden(m_bytes, ahead, end).found())
                break;
        }
        m_clearTo = end;
    }
    return m_clearTo < target ? m_clearTo : std::string_view::npos;
}

// The line at lineStart holds a sequence: it is shown, with the lines after it that hold one too.
void TextSearch::Scan::shownFrom(std::size_t lineStart) {
    const std::size_t n = m_bytes.size();
    std::size_t end = lineEndIn(m_bytes, lineStart);
    while (end < n && end - lineStart < kShownMost) {
        const SgrSequence sgr = nextHidden(m_bytes, end, std::min(n, end + kShownGap));
        if (!sgr.found())
            break;
        // The lines a gap further on come too: a sequence or none, they are searched right as shown.
        end = lineEndIn(m_bytes, std::min(n - 1, sgr.pos + kShownGap));
    }
    if (!m_shown)
        m_shown = spareShown();
    m_shown->assign(m_bytes, lineStart, end);
    m_inShown.emplace(m_search, m_shown->bytes, m_base, m_control, m_shown.get());
}

std::optional<TextSearch::Match> TextSearch::Scan::next(std::size_t from) {
    if (m_search.m_never)
        return std::nullopt;
    while (from < m_bytes.size()) {
        if (m_inShown && from >= m_shown->rawStart && from < m_shown->rawEnd) {
            if (const std::optional<Match> match = m_inShown->next(m_shown->toShown(from)))
                return m_shown->toRaw(*match);
            if (m_control.stopped())
                return std::nullopt;
            from = m_shown->rawEnd;
            continue;
        }
        if (!m_rawKnown || from < m_rawFrom || (m_raw && from > m_raw->start)) {
            if (!m_plain)
                m_plain.emplace(m_search, m_bytes, m_base, m_control);
            m_raw = m_plain->next(from);
            if (m_control.stopped())
                return std::nullopt;
            m_rawKnown = true;
            m_rawFrom = from;
        }
        // The lines from `from`'s to the match's are known to hold no sequence: the usual case, for
        // matches close together.
        if (m_clearFrom <= from && (m_raw ? m_raw->start < m_clearTo : m_clearTo == m_bytes.size()))
            return m_raw;
        const std::size_t coloured = colouredLineIn(from, m_raw ? m_raw->start : std::string_view::npos);
        if (coloured == std::string_view::npos)
            return m_raw;
        shownFrom(coloured);
        from = std::max(from, coloured);
    }
    return std::nullopt;
}

// The lines from the one holding `from` that one compiled pattern searches: a run of lines that ASCII's
// classes do for, or else a run that needs Unicode's, up to the next run of the first kind that is long
// enough to be worth a call of its own.
void TextSearch::ByteScan::segmentAt(std::size_t from) {
    m_segmentStart = lineStartIn(m_bytes, from);
    m_segmentAscii = false;
    m_segmentEnd = m_bytes.size();
    if (!m_search.m_ascii.code)
        return;
    const UnicodeBytes& marked = m_search.m_unicodeBytes;
    const std::size_t first = firstMarked(m_bytes, m_segmentStart, marked);
    const std::size_t clear = first == m_bytes.size() ? first : lineStartIn(m_bytes, first);
    if (first == m_bytes.size() || clear - m_segmentStart >= kMinAsciiRun) {
        m_segmentAscii = true;
        m_segmentEnd = clear;
        return;
    }
    std::size_t end = lineEndIn(m_bytes, first);
    while (end < m_bytes.size()) {
        const std::size_t next = firstMarked(m_bytes, end, marked);
        const std::size_t clearEnd = next == m_bytes.size() ? next : lineStartIn(m_bytes, next);
        if (clearEnd - end >= kMinAsciiRun)
            break;
        end = next == m_bytes.size() ? next : lineEndIn(m_bytes, next);
    }
    m_segmentEnd = end;
}

// The first match starting in [from, end) of the subject, in calls bounded as the control says; a line
// where a single start is over the bound is given up (and recorded with its place in the whole text).
std::optional<TextSearch::Match> TextSearch::ByteScan::inSegment(const Code& code, std::string_view subject,
                                                                 std::size_t subjectOffset, std::size_t from,
                                                                 std::size_t end) {
    Scratch& s = scratch();
    const auto *data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    while (from < end) {
        if (m_control.shouldStop())
            return std::nullopt;
        const std::size_t last = std::min(end - 1, from + m_control.window() - 1);
        pcre2_set_match_limit(s.context, m_control.stepLimit());
        pcre2_set_offset_limit(s.context, last);
        // An empty match would find nothing to show; NOTEMPTY moves on to a real one.
        const int rc = code.jit ? pcre2_jit_match(codeOf(code.code), data, subject.size(), from,
                                                  PCRE2_NOTEMPTY, s.data, s.context)
                                : pcre2_match(codeOf(code.code), data, subject.size(), from, PCRE2_NOTEMPTY,
                                              s.data, s.context);
        if (rc >= 0) { // 0: a match with more groups than the match data holds
            m_control.callWent();
            const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(s.data);
            if (ovector[1] > ovector[0])
                return Match{ovector[0], ovector[1]};
            from = ovector[0] + 1; // \K can make a match end before its start
            continue;
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            m_control.callWent();
            // A call starts where a character starts: PCRE2 would take the rest of one cut in two for
            // bytes that are not UTF-8, which \b and lookbehind would see.
            for (from = last + 1; from < end && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80;)
                ++from;
            continue;
        }
        // A limit (steps, the JIT's stack, the interpreter's heap) somewhere in the window.
        if (!m_control.atSmallest()) {
            m_control.limitHit();
            continue;
        }
        // A line with a sequence is given up, or not, by the search of its shown bytes.
        const std::size_t lineStart = lineStartIn(subject, from);
        const std::size_t lineEnd = lineEndIn(subject, from);
        if (m_shown)
            m_control.skip(m_base + m_shown->rawLineStart(subjectOffset + lineStart));
        else if (!nextHidden(subject, lineStart, lineEnd).found())
            m_control.skip(m_base + subjectOffset + lineStart);
        from = lineEnd;
    }
    return std::nullopt;
}

// A match lies within a line and holds the byte the pattern needs (m_required), so only lines holding
// it need a call: this finds the next run of such lines from `from` on. Lines without it are passed over
// at memchr's speed, where PCRE2 would try every start of them. Where the byte is in every line (a space),
// the run is the rest of the bytes after a few lines, so that it is looked for once, not at each match.
void TextSearch::ByteScan::requiredRunAt(std::size_t from) {
    const auto required = static_cast<char>(m_search.m_required);
    const std::size_t n = m_bytes.size();
    const void *hit = std::memchr(m_bytes.data() + from, required, n - from);
    if (!hit) {
        m_runStart = m_runEnd = n;
        return;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char *>(hit) - m_bytes.data());
    m_runStart = std::max(from, lineStartIn(m_bytes, at));
    m_runEnd = lineEndIn(m_bytes, at);
    for (int lines = 0; m_runEnd < n; ++lines) {
        if (lines == kDenseLines) {
            m_runEnd = n;
            return;
        }
        const void *next = std::memchr(m_bytes.data() + m_runEnd, required, n - m_runEnd);
        if (!next)
            return;
        const auto nextAt = static_cast<std::size_t>(static_cast<const char *>(next) - m_bytes.data());
        if (std::memchr(m_bytes.data() + m_runEnd, '\n', nextAt - m_runEnd))
            return; // a line without it comes first
        m_runEnd = lineEndIn(m_bytes, nextAt);
    }
}

std::optional<TextSearch::Match> TextSearch::ByteScan::next(std::size_t from) {
    if (m_search.m_never)
        return std::nullopt;
    while (from < m_bytes.size()) {
        if (from < m_segmentStart || from >= m_segmentEnd)
            segmentAt(from);
        std::size_t end = m_segmentEnd;
        if (m_search.m_required >= 0) {
            if (from < m_runStart || from >= m_runEnd)
                requiredRunAt(from);
            if (m_runStart >= m_bytes.size())
                return std::nullopt;
            if (m_runStart >= m_segmentEnd) {
                from = m_runStart;
                continue;
            }
            from = std::max(from, m_runStart);
            end = std::min(end, m_runEnd);
        }
        const Code& code = m_segmentAscii ? m_search.m_ascii : m_search.m_unicode;
        // A run is searched as a subject of its own end: ASCII's classes then see only the lines they
        // are right for, and PCRE2's look for a character the pattern needs goes only so far.
        const std::string_view subject = m_bytes.substr(0, m_segmentEnd);
        const std::optional<Match> match = inSegment(code, subject, 0, from, end);
        if (m_control.stopped())
            return std::nullopt;
        if (!match) {
            from = end;
            continue;
        }
        // Searching many lines at once is what makes this fast, but a pattern like \s or [^x] can reach
        // over a line break. Such a match is tried again on its line alone.
        const std::string_view found = m_bytes.substr(match->start, match->end - match->start);
        // Matches are short, and most are many in a block: a loop the compiler unrolls, where
        // find_first_of calls memchr for each byte of the match.
        if (std::none_of(found.begin(), found.end(), [](char c) { return c == '\n' || c == '\r'; }))
            return match;
        const std::size_t lf = m_bytes.find('\n', match->start);
        const std::size_t breakEnd = lf == std::string_view::npos ? m_bytes.size() : lf + 1;
        std::size_t contentEnd = lf == std::string_view::npos ? m_bytes.size() : lf;
        const std::size_t lineStart = lineStartIn(m_bytes, match->start);
        if (contentEnd > lineStart && m_bytes[contentEnd - 1] == '\r' && lf != std::string_view::npos)
            --contentEnd;
        if (match->end <= contentEnd)
            return match;
        const std::string_view line = m_bytes.substr(lineStart, contentEnd - lineStart);
        if (const std::optional<Match> inLine =
                inSegment(code, line, lineStart, match->start - lineStart, line.size()))
            return Match{inLine->start + lineStart, inLine->end + lineStart};
        if (m_control.stopped())
            return std::nullopt;
        from = breakEnd;
    }
    return std::nullopt;
}

namespace {

// Calls visit(bytes, offset) with runs of whole lines covering [from, to) of the text, extended to the
// lines' starts and ends. Lines are cut only where a chunk ends inside one; such a line is copied whole.
// visit returns false to stop.
template <typename Visit>
void forEachLineBlock(const LogText& text, std::size_t from, std::size_t to, Visit&& visit) {
    if (from >= text.size() || from >= to)
        return;
    const std::size_t begin = text.lineStart(text.lineOf(from));
    const std::size_t end = text.lineBreakEnd(text.lineOf(std::min(to, text.size()) - 1));
    std::string pending;
    std::size_t pendingStart = 0;
    std::size_t pos = begin;
    bool stopped = false;
    text.forEachSpan(begin, end - begin, [&](std::string_view span) {
        const std::size_t spanStart = pos;
        pos += span.size();
        if (stopped)
            return;
        const void *lastLf = ::memrchr(span.data(), '\n', span.size());
        if (!lastLf) {
            if (pending.empty())
                pendingStart = spanStart;
            pending.append(span);
            return;
        }
        const std::size_t cut = static_cast<std::size_t>(static_cast<const char *>(lastLf) - span.data()) + 1;
        std::size_t head = 0;
        if (!pending.empty()) {
            const void *firstLf = std::memchr(span.data(), '\n', span.size());
            head = static_cast<std::size_t>(static_cast<const char *>(firstLf) - span.data()) + 1;
            pending.append(span.substr(0, head));
            if (!visit(std::string_view(pending), pendingStart)) {
                stopped = true;
                return;
            }
            pending.clear();
        }
        if (cut > head && !visit(span.substr(head, cut - head), spanStart + head)) {
            stopped = true;
            return;
        }
        if (cut < span.size()) {
            pendingStart = spanStart + cut;
            pending.assign(span.substr(cut));
        }
    });
    if (!stopped && !pending.empty())
        visit(std::string_view(pending), pendingStart);
}

} // namespace

TextSearch::TextSearch() = default;

TextSearch::~TextSearch() {
    release();
}

void TextSearch::release() {
    for (Code *code : {&m_unicode, &m_ascii}) {
        if (code->code)
            pcre2_code_free(codeOf(code->code));
        *code = {};
    }
}

bool TextSearch::setPattern(std::string_view utf8, Options options) {
    release();
    m_pattern.assign(utf8);
    m_options = options;
    m_valid = true;
    m_error.clear();
    m_errorOffset = 0;
    m_unicodeBytes = {};
    m_required = -1;
    m_never = utf8.empty();
    if (m_never)
        return true;
    if (!options.regex && utf8.find_first_of("\r\n") != std::string_view::npos) {
        // A line holds no line break, so such a literal matches nowhere.
        return true;
    }

    // UTF mode, but bytes that are not UTF-8 are tolerated (they match nothing printable) rather than
    // refused; UCP makes \w, \d and caseless classes Unicode's. ^ and $ are line anchors, and a line
    // ends at LF, CR LF or CR, like the lines the view shows. The offset limit is what bounds each call
    // (SearchControl).
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_USE_OFFSET_LIMIT;
    if (!options.matchCase)
        flags |= PCRE2_CASELESS;
    if (options.regex)
        flags |= PCRE2_MULTILINE;
    else
        flags |= PCRE2_LITERAL;
    pcre2_compile_context *context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    const auto compile = [&](std::uint32_t extra, int& errorCode, PCRE2_SIZE& errorOffset) -> Code {
        pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(),
                                         flags | extra, &errorCode, &errorOffset, context);
        if (!code)
            return {};
        return {code, pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0};
    };
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    m_unicode = compile(options.regex ? PCRE2_UCP : 0, errorCode, errorOffset);
    if (m_unicode.code) {
        // A byte that every match holds, when PCRE2 knows one that does not depend on case.
        for (const auto& [type, unit] : {std::pair{PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_LASTCODEUNIT},
                                         std::pair{PCRE2_INFO_FIRSTCODETYPE, PCRE2_INFO_FIRSTCODEUNIT}}) {
            std::uint32_t known = 0;
            std::uint32_t byte = 0;
            pcre2_pattern_info(codeOf(m_unicode.code), type, &known);
            pcre2_pattern_info(codeOf(m_unicode.code), unit, &byte);
            if (known == 1 && byte < 0x80 && !std::isalpha(static_cast<int>(byte)) && byte != '\n' &&
                byte != '\r') {
                m_required = static_cast<int>(byte);
                break;
            }
        }
    }
    if (m_unicode.code && options.regex) {
        m_unicodeBytes = unicodeSensitiveBytes(utf8);
        if (m_unicodeBytes.any())
            m_ascii = compile(0, errorCode, errorOffset);
    }
    pcre2_compile_context_free(context);
    if (!m_unicode.code) {
        PCRE2_UCHAR buffer[256];
        const int n = pcre2_get_error_message(errorCode, buffer, sizeof buffer);
        m_error.assign(reinterpret_cast<const char *>(buffer), n > 0 ? static_cast<std::size_t>(n) : 0);
        m_errorOffset = errorOffset;
        m_valid = false;
        m_never = true;
        return false;
    }
    return true;
}

std::optional<TextSearch::Match> TextSearch::findIn(std::string_view bytes, std::size_t from,
                                                    SearchControl *control) const {
    SearchControl unbounded;
    Scan scan(*this, bytes, 0, control ? *control : unbounded);
    return scan.next(from);
}

void TextSearch::forEach(const LogText& text, std::size_t from, std::size_t to,
                         const std::function<std::size_t(const Match&)>& visit,
                         SearchControl *control) const {
    if (m_never)
        return;
    SearchControl unbounded;
    SearchControl& bound = control ? *control : unbounded;
    to = std::min(to, text.size());
    std::size_t resume = from;
    forEachLineBlock(text, from, to, [&](std::string_view block, std::size_t blockStart) {
        if (resume >= blockStart + block.size())
            return true;
        if (bound.shouldStop())
            return false;
        Scan scan(*this, block, blockStart, bound);
        std::size_t offset = resume > blockStart ? resume - blockStart : 0;
        while (offset < block.size()) {
            const std::optional<Match> match = scan.next(offset);
            if (!match)
                return !bound.stopped();
            const Match found{blockStart + match->start, blockStart + match->end};
            if (found.start >= to)
                return false;
            resume = visit(found);
            if (resume == kStop)
                return false;
            resume = std::max(resume, found.end);
            offset = resume - blockStart;
        }
        return true;
    });
}

std::size_t TextSearch::count(const LogText& text, std::size_t from, std::size_t to,
                              SearchControl *control) const {
    std::size_t n = 0;
    forEach(
        text, from, to,
        [&n](const Match& match) {
            ++n;
            return match.end;
        },
        control);
    return n;
}

std::optional<TextSearch::Match> TextSearch::findNext(const LogText& text, std::size_t from,
                                                      SearchControl *control) const {
    std::optional<Match> result;
    forEach(
        text, from, text.size(),
        [&result](const Match& match) {
            result = match;
            return kStop;
        },
        control);
    return result;
}

std::optional<TextSearch::Match> TextSearch::findPrevious(const LogText& text, std::size_t before,
                                                          SearchControl *control) const {
    if (m_never || text.empty())
        return std::nullopt;
    before = std::min(before, text.size());
    // Backwards in growing windows of whole lines, each searched forwards for its last match.
    std::size_t hi = before == 0 ? 0 : text.lineBreakEnd(text.lineOf(before - 1));
    std::size_t limit = before;
    std::size_t window = 256 * 1024;
    while (hi > 0) {
        std::size_t lo = hi > window ? text.lineStart(text.lineOf(hi - window)) : 0;
        if (lo >= hi)
            lo = text.lineStart(text.lineOf(hi - 1));
        std::optional<Match> last;
        forEach(
            text, lo, limit,
            [&last](const Match& match) {
                last = match;
                return match.end;
            },
            control);
        if (control && control->stopped())
            return std::nullopt; // the last match found so far need not be the window's last
        if (last)
            return last;
        hi = lo;
        limit = lo;
        window *= 2;
    }
    return std::nullopt;
}

} // namespace vextrel
