#pragma once

#include "engine/text/LogText.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vextrel {

// Finds a pattern typed by the user in the log's bytes, line by line like grep: a match never reaches
// over a line break. The pattern is UTF-8; the log is searched as it is, in its chunks, without turning
// it into UTF-16 first (decoding 600 MB to search it is the slow part of a search). Bytes that do not
// decode as UTF-8 never match a printable character.
//
// Regular expressions are PCRE2's, compiled for the JIT. A literal that must match case is found with
// memmem, the fastest search the C library has; a literal that ignores case goes through PCRE2 as a
// literal pattern, since only PCRE2 knows Unicode case folding here (Cyrillic as well as Latin).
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
    std::optional<Match> findIn(std::string_view bytes, std::size_t from = 0) const;
    bool matchesIn(std::string_view bytes) const { return findIn(bytes).has_value(); }

    // Calls visit for every match in the text that starts in [from, to), in order. visit returns where
    // the search goes on (at least the match's end), or kStop.
    void forEach(const LogText& text, std::size_t from, std::size_t to,
                 const std::function<std::size_t(const Match&)>& visit) const;
    std::size_t count(const LogText& text) const { return count(text, 0, text.size()); }
    // Matches that start in [from, to), not overlapping one another.
    std::size_t count(const LogText& text, std::size_t from, std::size_t to) const;
    // The first match starting at or after `from`.
    std::optional<Match> findNext(const LogText& text, std::size_t from) const;
    // The last match starting before `before`.
    std::optional<Match> findPrevious(const LogText& text, std::size_t before) const;

private:
    std::optional<Match> findRaw(std::string_view bytes, std::size_t from) const;
    std::optional<Match> matchPcre(std::string_view subject, std::size_t from) const;
    void release();

    std::string m_pattern;
    Options m_options;
    bool m_valid = true;
    bool m_useMemmem = false;
    bool m_never = true; // nothing can match: an empty pattern, or a literal holding a line break
    std::string m_error;
    std::size_t m_errorOffset = 0;
    void *m_code = nullptr;      // pcre2_code_8
    void *m_matchData = nullptr; // pcre2_match_data_8
    bool m_jit = false;
};

} // namespace vextrel
