/*
 * Moves a caret and an anchor over the text, picks out words and applies edits, all in byte
 * offsets. Moves and selections end in setPosition() or select(), which round what they store down
 * to a character start. Word commands read one line through ForwardChars and BackwardChars, which
 * decode it block by block and give each character its class. Typing and deletion both end in
 * insert(), which tells the history before the text changes, while undo() and redo() only place
 * the caret where the history says. After a change made elsewhere, clampToText() has to run before
 * the stored offsets are used again.
 */
#include "engine/text/TextCursor.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vextrel {

namespace {

// Word moves read the line in blocks, so a move over a word of megabytes costs one pass over it and no
// look-up per character.
constexpr std::size_t kBlockBytes = 16 * 1024;

struct Char {
    std::size_t pos;
    CharClass cls;
};

// Decodes the characters of [from, to), from a character boundary, with their classes.
void readChars(const LogText& text, TextCursor::Classifier classify, std::size_t from, std::size_t to,
               std::vector<Char>& out) {
    out.clear();
    const std::string bytes = text.copy(from, to - from);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes, i);
        out.push_back({from + i, classify(displayCodePoint(bytes, i, length))});
        // A length of 0 still steps over one byte, so the loop ends on malformed input too.
        i += length == 0 ? 1 : length;
    }
}

// Characters of one line going forward from a boundary.
class ForwardChars {
public:
    ForwardChars(const LogText& text, TextCursor::Classifier classify, std::size_t pos, std::size_t end)
        : m_text(text), m_classify(classify), m_next(pos), m_end(end) {}

    // The character at the reading position, or nothing at the line's end.
    const Char *peek() {
        if (m_index == m_chars.size()) {
            if (m_next >= m_end)
                return nullptr;
            // Ends the block on a boundary: a sequence cut at its end would read as stray bytes.
            std::size_t to = std::min(m_end, m_next + kBlockBytes);
            // The block is cut back to a character start, but stays at least one byte long, so a
            // refill never comes out empty and the index below is valid.
            if (to < m_end)
                to = std::max(m_next + 1, m_text.charStart(to));
            readChars(m_text, m_classify, m_next, to, m_chars);
            m_index = 0;
            m_next = to;
        }
        // Points into the vector, so it holds only until a later peek() refills it; callers copy
        // the class they compare with.
        return &m_chars[m_index];
    }
    // Needs a peek() that returned a character since the last step; otherwise the index passes the
    // size and the refill test no longer matches.
    void advance() { ++m_index; }
    std::size_t position() {
        const Char *c = peek();
        return c ? c->pos : m_end;
    }

private:
    const LogText& m_text;
    TextCursor::Classifier m_classify;
    std::vector<Char> m_chars;
    std::size_t m_index = 0;
    // Where the next block starts, not the reading position, which is m_index within the current
    // block.
    std::size_t m_next;
    std::size_t m_end;
};

// Characters of one line going backward from a boundary.
class BackwardChars {
public:
    BackwardChars(const LogText& text, TextCursor::Classifier classify, std::size_t pos, std::size_t start)
        : m_text(text), m_classify(classify), m_from(pos), m_start(start) {}

    // The character before the reading position, or nothing at the line's start.
    const Char *peek() {
        if (m_index == 0) {
            if (m_from <= m_start)
                return nullptr;
            // The inner min keeps the unsigned subtraction from wrapping near the start of the
            // text. From 20000 in a line that starts at 0, the first block goes back to about 3616
            // and the second to 0.
            const std::size_t from =
                m_text.charStart(std::max(m_start, m_from - std::min(m_from, kBlockBytes)));
            readChars(m_text, m_classify, from, m_from, m_chars);
            // The block is decoded forward but consumed from its end: m_index counts the
            // characters left, and 0 asks for the block before.
            m_index = m_chars.size();
            m_from = from;
        }
        return &m_chars[m_index - 1];
    }
    void advance() { --m_index; }

private:
    const LogText& m_text;
    TextCursor::Classifier m_classify;
    std::vector<Char> m_chars;
    std::size_t m_index = 0;
    std::size_t m_from;
    std::size_t m_start;
};

} // namespace

TextCursor::TextCursor(LogText& text, Classifier classify) : m_text(text), m_classify(classify) {}

void TextCursor::setPosition(std::size_t pos, bool keepAnchor) {
    m_position = m_text.charStart(pos);
    if (!keepAnchor)
        m_anchor = m_position;
}

void TextCursor::select(std::size_t anchor, std::size_t position) {
    m_anchor = m_text.charStart(anchor);
    m_position = m_text.charStart(position);
}

// The two ends are rounded separately, so a selection whose ends fall on the same boundary is gone
// afterwards.
void TextCursor::clampToText() {
    m_position = m_text.charStart(m_position);
    m_anchor = m_text.charStart(m_anchor);
}

void TextCursor::moveChar(bool forward, bool keepAnchor) {
    // With bytes 3 to 8 selected, a forward step lands on 8 and a backward one on 3, without
    // crossing a further character.
    if (hasSelection() && !keepAnchor)
        setPosition(forward ? selectionEnd() : selectionStart());
    else
        setPosition(forward ? m_text.nextChar(m_position) : m_text.prevChar(m_position), keepAnchor);
}

// Starts from the caret even when something is selected, unlike moveChar(), which goes to the
// selection's edge.
void TextCursor::moveWord(bool forward, bool keepAnchor) {
    setPosition(wordBoundary(m_position, forward), keepAnchor);
}

// Forward skips the run at pos and then the spaces after it; backward skips spaces first and then
// one run. Where letters share a class, "foo  bar" gives 5 going forward from 0, and 0 going
// backward from 5.
std::size_t TextCursor::wordBoundary(std::size_t pos, bool forward) const {
    pos = m_text.charStart(pos);
    const std::size_t line = m_text.lineOf(pos);
    if (forward) {
        const std::size_t end = m_text.lineEnd(line);
        // Nothing is left to read on this line, so the move crosses the line break instead; this
        // also guarantees that the first peek() below finds a character.
        if (pos >= end)
            return m_text.nextChar(pos);
        ForwardChars chars(m_text, m_classify, pos, end);
        const CharClass first = chars.peek()->cls;
        for (const Char *c = chars.peek(); c && c->cls == first; c = chars.peek())
            chars.advance();
        for (const Char *c = chars.peek(); c && c->cls == CharClass::Space; c = chars.peek())
            chars.advance();
        return chars.position();
    }
    const std::size_t start = m_text.lineStart(line);
    if (pos <= start)
        return m_text.prevChar(pos);
    BackwardChars chars(m_text, m_classify, pos, start);
    // Start of the last character passed. It remains the answer when the line's start is reached,
    // also when only spaces lie before pos.
    std::size_t at = pos;
    for (const Char *c = chars.peek(); c && c->cls == CharClass::Space; c = chars.peek()) {
        at = c->pos;
        chars.advance();
    }
    if (const Char *c = chars.peek()) {
        const CharClass cls = c->cls;
        for (; c && c->cls == cls; c = chars.peek()) {
            at = c->pos;
            chars.advance();
        }
    }
    return at;
}

void TextCursor::selectWordAt(std::size_t pos) {
    pos = m_text.charStart(pos);
    const std::size_t line = m_text.lineOf(pos);
    const std::size_t start = m_text.lineStart(line);
    const std::size_t end = m_text.lineEnd(line);
    if (pos >= end) {
        if (end == start)
            return setPosition(pos);
        // The line is not empty here, so this is its last character and pos < end holds for the
        // reader below.
        pos = m_text.prevChar(end); // at the line's end: the word before
    }
    ForwardChars after(m_text, m_classify, pos, end);
    const CharClass cls = after.peek()->cls;
    after.advance();
    // A character of class Other stands alone, so neighbours of the same class are not joined to
    // it.
    if (cls == CharClass::Other)
        return select(pos, after.position());
    for (const Char *c = after.peek(); c && c->cls == cls; c = after.peek())
        after.advance();
    // The run is extended to the left from pos, which the forward pass already covered. In "foo
    // bar" at 5, the forward pass ends at 7 and this one at 4, so 4 to 7 is selected with the
    // caret at 7.
    std::size_t from = pos;
    BackwardChars before(m_text, m_classify, pos, start);
    for (const Char *c = before.peek(); c && c->cls == cls; c = before.peek()) {
        from = c->pos;
        before.advance();
    }
    select(from, after.position());
}

void TextCursor::moveLine(long lines, bool keepAnchor) {
    const std::size_t line = m_text.lineOf(m_position);
    // The column is counted in characters, not bytes, and afresh on each call, so passing through
    // a shorter line loses the wider column.
    std::size_t column = 0;
    for (std::size_t p = m_text.lineStart(line); p < m_position; p = m_text.nextChar(p))
        ++column;
    const auto target = static_cast<std::size_t>(std::clamp<long long>(
        static_cast<long long>(line) + lines, 0, static_cast<long long>(m_text.lineCount()) - 1));
    std::size_t p = m_text.lineStart(target);
    const std::size_t end = m_text.lineEnd(target);
    // Stops at the line's end, so a column beyond a short line does not run on into the next one.
    for (; column > 0 && p < end; --column)
        p = m_text.nextChar(p);
    setPosition(p, keepAnchor);
}

void TextCursor::moveToLineStart(bool keepAnchor) {
    setPosition(m_text.lineStart(m_text.lineOf(m_position)), keepAnchor);
}

void TextCursor::moveToLineEnd(bool keepAnchor) {
    setPosition(m_text.lineEnd(m_text.lineOf(m_position)), keepAnchor);
}

std::string TextCursor::selectedBytes() const {
    return m_text.copy(selectionStart(), selectionEnd() - selectionStart());
}

void TextCursor::insert(std::string_view bytes) {
    const std::size_t from = selectionStart();
    // The history is told first, while the bytes about to be replaced are still in the text.
    if (m_history)
        m_history->aboutToReplace(from, selectionEnd() - from, bytes);
    m_text.replace(from, selectionEnd() - from, bytes);
    // Back on a boundary: a deletion may have joined a CR with an LF or the halves of a UTF-8 sequence.
    m_position = m_anchor = m_text.charStart(from + bytes.size());
}

void TextCursor::deleteChar(bool forward, bool wholeWord) {
    // Without a selection, one is made by moving the anchor over what is to go, so that insert()
    // does the deletion and the history sees it as any other edit.
    if (!hasSelection())
        m_anchor = wholeWord ? wordBoundary(m_position, forward)
                             : (forward ? m_text.nextChar(m_position) : m_text.prevChar(m_position));
    // If the step had nothing to cross, caret and anchor still meet, and no empty edit reaches the
    // history.
    if (hasSelection())
        insert({});
}

bool TextCursor::undo() {
    // Without a history this is the same as having no step to undo: caret and selection stay as
    // they are.
    const std::optional<std::size_t> caret = m_history ? m_history->undo() : std::nullopt;
    if (caret)
        m_position = m_anchor = m_text.charStart(*caret);
    return caret.has_value();
}

bool TextCursor::redo() {
    const std::optional<std::size_t> caret = m_history ? m_history->redo() : std::nullopt;
    if (caret)
        m_position = m_anchor = m_text.charStart(*caret);
    return caret.has_value();
}

std::string TextCursor::withCrLfBreaks(std::string_view text) {
    std::string result;
    // Leaves room for one added byte in sixteen; text with more line breaks just makes the string
    // grow.
    result.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            result += "\r\n";
            // CR LF counts as one break, so its LF is skipped. LF followed by CR counts as two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

} // namespace vextrel
