#include "engine/search/TextSearch.h"

#include <algorithm>
#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vextrel {

namespace {

pcre2_code *codeOf(void *code) {
    return static_cast<pcre2_code *>(code);
}
pcre2_match_data *dataOf(void *data) {
    return static_cast<pcre2_match_data *>(data);
}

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
    if (m_matchData)
        pcre2_match_data_free(dataOf(m_matchData));
    if (m_code)
        pcre2_code_free(codeOf(m_code));
    m_matchData = nullptr;
    m_code = nullptr;
    m_jit = false;
}

bool TextSearch::setPattern(std::string_view utf8, Options options) {
    release();
    m_pattern.assign(utf8);
    m_options = options;
    m_valid = true;
    m_error.clear();
    m_errorOffset = 0;
    m_useMemmem = false;
    m_never = utf8.empty();
    if (m_never)
        return true;
    if (!options.regex && utf8.find_first_of("\r\n") != std::string_view::npos) {
        // A line holds no line break, so such a literal matches nowhere.
        return true;
    }
    if (!options.regex && options.matchCase) {
        m_useMemmem = true;
        return true;
    }

    // UTF mode, but bytes that are not UTF-8 are tolerated (they match nothing printable) rather than
    // refused; UCP makes \w, \d and caseless classes Unicode's. ^ and $ are line anchors, and a line
    // ends at LF, CR LF or CR, like the lines the view shows.
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (!options.matchCase)
        flags |= PCRE2_CASELESS;
    if (options.regex)
        flags |= PCRE2_UCP | PCRE2_MULTILINE;
    else
        flags |= PCRE2_LITERAL;
    pcre2_compile_context *context = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), flags,
                                     &errorCode, &errorOffset, context);
    pcre2_compile_context_free(context);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        const int n = pcre2_get_error_message(errorCode, buffer, sizeof buffer);
        m_error.assign(reinterpret_cast<const char *>(buffer), n > 0 ? static_cast<std::size_t>(n) : 0);
        m_errorOffset = errorOffset;
        m_valid = false;
        m_never = true;
        return false;
    }
    m_code = code;
    m_jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    m_matchData = pcre2_match_data_create_from_pattern(code, nullptr);
    return true;
}

std::optional<TextSearch::Match> TextSearch::matchPcre(std::string_view subject, std::size_t from) const {
    const auto *data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // An empty match would find nothing to show; NOTEMPTY moves on to a real one.
    const int rc = m_jit ? pcre2_jit_match(codeOf(m_code), data, subject.size(), from, PCRE2_NOTEMPTY,
                                           dataOf(m_matchData), nullptr)
                         : pcre2_match(codeOf(m_code), data, subject.size(), from, PCRE2_NOTEMPTY,
                                       dataOf(m_matchData), nullptr);
    if (rc < 0)
        return std::nullopt;
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(dataOf(m_matchData));
    if (ovector[1] <= ovector[0]) // \K can make a match end before its start
        return std::nullopt;
    return Match{ovector[0], ovector[1]};
}

std::optional<TextSearch::Match> TextSearch::findRaw(std::string_view bytes, std::size_t from) const {
    if (from >= bytes.size())
        return std::nullopt;
    if (m_useMemmem) {
        const void *hit =
            ::memmem(bytes.data() + from, bytes.size() - from, m_pattern.data(), m_pattern.size());
        if (!hit)
            return std::nullopt;
        const auto start = static_cast<std::size_t>(static_cast<const char *>(hit) - bytes.data());
        return Match{start, start + m_pattern.size()};
    }
    return matchPcre(bytes, from);
}

std::optional<TextSearch::Match> TextSearch::findIn(std::string_view bytes, std::size_t from) const {
    if (m_never)
        return std::nullopt;
    while (from < bytes.size()) {
        const std::optional<Match> match = findRaw(bytes, from);
        if (!match || m_useMemmem)
            return match;
        // Searching many lines at once is what makes this fast, but a pattern like \s or [^x] can reach
        // over a line break. Such a match is tried again on its line alone.
        const std::string_view found = bytes.substr(match->start, match->end - match->start);
        if (found.find_first_of("\r\n") == std::string_view::npos)
            return match;
        const std::size_t lf = bytes.find('\n', match->start);
        const std::size_t breakEnd = lf == std::string_view::npos ? bytes.size() : lf + 1;
        std::size_t contentEnd = lf == std::string_view::npos ? bytes.size() : lf;
        const std::size_t lineStart = match->start == 0 ? 0 : bytes.rfind('\n', match->start - 1) + 1;
        if (contentEnd > lineStart && bytes[contentEnd - 1] == '\r' && lf != std::string_view::npos)
            --contentEnd;
        if (match->end <= contentEnd)
            return match;
        const std::string_view line = bytes.substr(lineStart, contentEnd - lineStart);
        if (const std::optional<Match> inLine = matchPcre(line, match->start - lineStart))
            return Match{inLine->start + lineStart, inLine->end + lineStart};
        from = breakEnd;
    }
    return std::nullopt;
}

void TextSearch::forEach(const LogText& text, std::size_t from, std::size_t to,
                         const std::function<std::size_t(const Match&)>& visit) const {
    if (m_never)
        return;
    to = std::min(to, text.size());
    std::size_t resume = from;
    forEachLineBlock(text, from, to, [&](std::string_view block, std::size_t blockStart) {
        if (resume >= blockStart + block.size())
            return true;
        std::size_t offset = resume > blockStart ? resume - blockStart : 0;
        while (offset < block.size()) {
            const std::optional<Match> match = findIn(block, offset);
            if (!match)
                return true;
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

std::size_t TextSearch::count(const LogText& text, std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    forEach(text, from, to, [&n](const Match& match) {
        ++n;
        return match.end;
    });
    return n;
}

std::optional<TextSearch::Match> TextSearch::findNext(const LogText& text, std::size_t from) const {
    std::optional<Match> result;
    forEach(text, from, text.size(), [&result](const Match& match) {
        result = match;
        return kStop;
    });
    return result;
}

std::optional<TextSearch::Match> TextSearch::findPrevious(const LogText& text, std::size_t before) const {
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
        forEach(text, lo, limit, [&last](const Match& match) {
            last = match;
            return match.end;
        });
        if (last)
            return last;
        hi = lo;
        limit = lo;
        window *= 2;
    }
    return std::nullopt;
}

} // namespace vextrel
