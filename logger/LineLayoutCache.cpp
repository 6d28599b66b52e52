#include "logger/LineLayoutCache.h"

#include "engine/text/AnsiColours.h"
#include "engine/text/DisplayDecoder.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QTextOption>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

int LineLayoutCache::Piece::textIndex(std::size_t pos) const {
    const auto relative = static_cast<std::uint32_t>(std::clamp(pos, start, end) - start);
    const auto it = std::lower_bound(offsets.begin(), offsets.end(), relative);
    return static_cast<int>(it - offsets.begin());
}

void LineLayoutCache::setFont(const QFont& font) {
    m_font = font;
    measurePieceBytes();
    clear();
}

void LineLayoutCache::setWidth(qreal width) {
    if (width == m_width)
        return;
    m_width = width;
    measurePieceBytes();
    clear();
}

// How many characters of an unbroken run fill a row is what a layout of such a run says: the same
// wrapping, font and width as the pieces get.
void LineLayoutCache::measurePieceBytes() {
    m_pieceBytes = kPieceBytes;
    m_pieceIsWholeRows = false;
    if (!QFontInfo(m_font).fixedPitch())
        return;
    constexpr qsizetype kProbeChars = 1024;
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout probe(QString(kProbeChars, u'0'), m_font);
    probe.setTextOption(option);
    probe.beginLayout();
    QTextLine row = probe.createLine();
    row.setLineWidth(m_width);
    probe.endLayout();
    const int rowChars = row.isValid() ? row.textLength() : 0;
    if (rowChars > 0 && rowChars < kProbeChars) {
        m_pieceBytes = kPieceBytes / static_cast<std::size_t>(rowChars) * static_cast<std::size_t>(rowChars);
        m_pieceIsWholeRows = true;
    }
}

void LineLayoutCache::clear() {
    m_pieces.clear();
    m_rowCuts.clear();
}

namespace {

// Where a line that the edit did not touch goes, and how far its bytes move; nothing for a line it
// touched. The move is added in unsigned arithmetic, which wraps back to the right place when the edit
// shrank the text.
struct LineMove {
    std::size_t line;
    std::size_t bytes;
};

std::optional<LineMove> moveOf(std::size_t line, const vextrel::LogText::Edit& edit) {
    if (line < edit.line)
        return LineMove{line, 0};
    if (line > edit.line + edit.removedBreaks)
        return LineMove{line - edit.removedBreaks + edit.insertedBreaks, edit.inserted - edit.removed};
    return std::nullopt;
}

} // namespace

void LineLayoutCache::applyEdit(const vextrel::LogText::Edit& edit) {
    decltype(m_pieces) kept;
    for (auto& [key, piece] : m_pieces) {
        if (const std::optional<LineMove> move = moveOf(key.line, edit)) {
            piece->start += move->bytes;
            piece->end += move->bytes;
            kept.emplace(Key{move->line, key.offset}, std::move(piece));
        }
    }
    m_pieces.swap(kept);
    // The cuts are kept relative to their line's start.
    decltype(m_rowCuts) keptCuts;
    for (auto& [line, cuts] : m_rowCuts) {
        if (const std::optional<LineMove> move = moveOf(line, edit)) {
            cuts.lineStart += move->bytes;
            cuts.lineEnd += move->bytes;
            keptCuts.emplace(move->line, std::move(cuts));
        }
    }
    m_rowCuts.swap(keptCuts);
}

qreal LineLayoutCache::emptyRowHeight() const {
    return QFontMetricsF(m_font).height();
}

LineLayoutCache::Cuts LineLayoutCache::cutsOf(std::size_t line) const {
    const std::size_t start = m_text.lineStart(line);
    const std::size_t end = m_text.lineEnd(line);
    const std::size_t nominal = pieceCountOf(start, end);
    if (nominal == 1 || end - start > kRefinedLineBytes)
        return {start, end, nullptr, 0, start, nominal, 1, nominal};
    const RowCuts& rows = rowCutsOf(line, start, end);
    Cuts cuts{start, end, &rows, rows.starts.size() - 1, start + rows.starts.back(), nominal, 0, 0};
    // Once cut to its end, the rest is one piece.
    cuts.firstNominal = isCut(rows) ? nominal : nominalPieceOf(cuts, cuts.tailStart) + 1;
    cuts.count = cuts.exact + 1 + (nominal - cuts.firstNominal);
    return cuts;
}

std::size_t LineLayoutCache::cutStart(const Cuts& cuts, std::size_t piece) const {
    if (piece >= cuts.count)
        return cuts.lineEnd;
    if (piece == 0)
        return cuts.lineStart;
    if (piece <= cuts.exact)
        return cuts.lineStart + cuts.rows->starts[piece];
    return boundary(cuts.lineStart, cuts.lineEnd, cuts.firstNominal + (piece - cuts.exact - 1), cuts.nominal);
}

std::size_t LineLayoutCache::nominalPieceOf(const Cuts& cuts, std::size_t pos) const {
    // A boundary lies at most a space search (and a character) before its nominal place.
    std::size_t piece = std::min(cuts.nominal - 1, (pos - cuts.lineStart) / m_pieceBytes);
    if (piece > 0 && pos < boundary(cuts.lineStart, cuts.lineEnd, piece, cuts.nominal))
        --piece;
    else if (piece + 1 < cuts.nominal &&
             pos >= boundary(cuts.lineStart, cuts.lineEnd, piece + 1, cuts.nominal))
        ++piece;
    return piece;
}

// A line up to kExactLineBytes is cut where its rows start at once, a longer one by refineCuts().
const LineLayoutCache::RowCuts& LineLayoutCache::rowCutsOf(std::size_t line, std::size_t lineStart,
                                                           std::size_t lineEnd) const {
    RowCuts& cuts = m_rowCuts[line];
    cuts.usedInFrame = m_frame;
    const bool grew = !cuts.starts.empty() && cuts.lineStart == lineStart && lineEnd >= cuts.lineEnd;
    if (grew && lineEnd == cuts.lineEnd)
        return cuts;
    if (!grew) {
        cuts.lineStart = lineStart;
        cuts.starts.assign(1, 0);
    }
    cuts.restIsOnePiece = false;
    // Cuts found before the line grew stay: each came from bytes that were already there.
    cuts.lineEnd = lineEnd;
    if (lineEnd - lineStart <= kExactLineBytes) {
        while (cutNext(cuts)) {
        }
    }
    return cuts;
}

bool LineLayoutCache::isCut(const RowCuts& cuts) const {
    return cuts.restIsOnePiece || cuts.lineEnd - cuts.lineStart - cuts.starts.back() <= m_pieceBytes;
}

// A piece ends where the last row of a layout of the nominal piece from its start begins. Rows before
// the last one do not depend on where that layout stops (a word cut by its end could only join the row
// before, which then is the last), so they are the rows of the whole line, and the next piece starts a
// row of the whole line too.
bool LineLayoutCache::cutNext(RowCuts& cuts) const {
    if (isCut(cuts))
        return false;
    const std::size_t start = cuts.lineStart + cuts.starts.back();
    const std::size_t end = windowEnd(cuts.lineStart, start, cuts.lineEnd);
    bool unbroken = m_pieceIsWholeRows;
    if (unbroken) {
        m_text.forEachSpan(start, end - start, [&unbroken](std::string_view span) {
            unbroken = unbroken && std::all_of(span.begin(), span.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                  (c >= 'a' && c <= 'z') || c == '_';
                       });
        });
    }
    std::size_t next = end;
    if (!unbroken) {
        Piece window;
        window.start = start;
        window.end = end;
        layOut(window, cuts.lineStart);
        const int rows = window.layout.lineCount();
        if (rows > 1)
            next = window.position(window.layout.lineAt(rows - 1).textStart());
        if (next <= start) // a single row holds the whole piece: cut it where the piece ends
            next = end;
    }
    if (next == cuts.lineEnd) {
        cuts.restIsOnePiece = true;
        return true;
    }
    cuts.starts.push_back(next - cuts.lineStart);
    return true;
}

bool LineLayoutCache::hasCutsToRefine() const {
    return std::any_of(m_rowCuts.begin(), m_rowCuts.end(), [this](const auto& entry) {
        return entry.second.usedInFrame + 1 >= m_frame && !isCut(entry.second);
    });
}

LineLayoutCache::Range LineLayoutCache::refineCuts(std::chrono::steady_clock::time_point deadline) {
    Range changed{~std::size_t{0}, 0};
    for (auto& [line, cuts] : m_rowCuts) {
        if (cuts.usedInFrame + 1 < m_frame)
            continue;
        const std::size_t from = cuts.lineStart + cuts.starts.back();
        bool cut = false;
        while (std::chrono::steady_clock::now() < deadline && cutNext(cuts))
            cut = true;
        if (cut) {
            // The new pieces, and the one after them up to the next cut from the start alone.
            changed.start = std::min(changed.start, from);
            const std::size_t after =
                cuts.restIsOnePiece ? cuts.lineEnd
                                    : cuts.lineStart + cuts.starts.back() + m_pieceBytes + kSpaceSearchBytes;
            changed.end = std::max(changed.end, std::min(cuts.lineEnd, after));
        }
    }
    return changed.end > 0 ? changed : Range{};
}

std::size_t LineLayoutCache::pieceCount(std::size_t line) const {
    return cutsOf(line).count;
}

std::size_t LineLayoutCache::pieceCountOf(std::size_t lineStart, std::size_t lineEnd) const {
    return std::max<std::size_t>(1, (lineEnd - lineStart + m_pieceBytes - 1) / m_pieceBytes);
}

std::size_t LineLayoutCache::boundary(std::size_t lineStart, std::size_t lineEnd, std::size_t piece,
                                      std::size_t count) const {
    if (piece == 0)
        return lineStart;
    if (piece >= count)
        return lineEnd;
    const std::size_t nominal = m_text.charStart(lineStart + piece * m_pieceBytes);
    // After the last space shortly before, so that words stay whole.
    const std::string before = m_text.copy(nominal - kSpaceSearchBytes, kSpaceSearchBytes);
    const std::size_t space = before.rfind(' ');
    return space == std::string::npos ? nominal : nominal - kSpaceSearchBytes + space + 1;
}

std::size_t LineLayoutCache::pieceStart(std::size_t line, std::size_t piece) const {
    return cutStart(cutsOf(line), piece);
}

std::size_t LineLayoutCache::pieceOf(std::size_t line, std::size_t pos) const {
    const Cuts cuts = cutsOf(line);
    if (pos >= cuts.lineEnd)
        return cuts.count - 1;
    if (pos <= cuts.lineStart)
        return 0;
    if (pos < cuts.tailStart) {
        const auto& starts = cuts.rows->starts;
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), pos - cuts.lineStart) -
                                        starts.begin()) -
               1;
    }
    const std::size_t nominal = nominalPieceOf(cuts, pos);
    return nominal < cuts.firstNominal ? cuts.exact : cuts.exact + 1 + (nominal - cuts.firstNominal);
}

LineLayoutCache::Piece& LineLayoutCache::piece(std::size_t line, std::size_t index) {
    const Cuts cuts = cutsOf(line);
    const std::size_t start = cutStart(cuts, index);
    const std::size_t end = cutStart(cuts, index + 1);
    auto& slot = m_pieces[Key{line, start - cuts.lineStart}];
    // An append can turn the empty last line into an entry: the byte range tells.
    if (!slot || slot->start != start || slot->end != end) {
        slot = std::make_unique<Piece>();
        slot->start = start;
        slot->end = end;
        layOut(*slot, cuts.lineStart);
    }
    slot->usedInFrame = m_frame;
    return *slot;
}

namespace {

bool isMarkAt(std::string_view bytes, std::size_t pos, std::size_t length) {
    return length > 1 && QChar::isMark(vextrel::decodeUtf8(bytes, pos, length));
}

} // namespace

// Scans the bytes a block at a time: nearly always the first holds the window.
std::size_t LineLayoutCache::windowEnd(std::size_t lineStart, std::size_t start, std::size_t lineEnd) const {
    const std::size_t limit = std::min(lineEnd, start + m_pieceBytes + kMarkRunBytes);
    int marks = marksBefore(lineStart, start);
    std::size_t pos = start;
    std::size_t shown = 0;
    bool full = false;
    std::string bytes;
    while (!full && pos < limit) {
        // To a character boundary: a sequence cut by the block's end would not decode.
        const std::size_t blockEnd = m_text.charStart(std::min(limit, pos + m_pieceBytes));
        if (blockEnd <= pos)
            break;
        bytes = m_text.copy(pos, blockEnd - pos);
        std::size_t i = 0;
        while (i < bytes.size()) {
            const std::size_t length = vextrel::utf8SequenceLength(bytes, i);
            const std::size_t step = std::max<std::size_t>(1, length);
            const bool mark = isMarkAt(bytes, i, length);
            if (!mark || marks < kMarksShown) {
                if (shown + step > m_pieceBytes) {
                    full = true;
                    break;
                }
                shown += step;
                marks = mark ? marks + 1 : 0;
            }
            i += step;
        }
        pos += i;
    }
    return pos > start ? pos : std::min(lineEnd, m_text.nextChar(start));
}

int LineLayoutCache::marksBefore(std::size_t lineStart, std::size_t pos) const {
    const std::size_t from =
        m_text.charStart(std::max(lineStart, pos - std::min<std::size_t>(pos, 4 * kMarksShown)));
    const std::string bytes = m_text.copy(from, pos - from);
    int marks = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = vextrel::utf8SequenceLength(bytes, i);
        marks = isMarkAt(bytes, i, length) ? marks + 1 : 0;
        i += std::max<std::size_t>(1, length);
    }
    return std::min(marks, kMarksShown);
}

// The decoded text, less the marks past kMarksShown in a row, which show as their count. A count stands
// where the first mark it counts is, as an escape stands where its character is.
void LineLayoutCache::showMarksOf(Piece& piece, std::size_t units, int marks) const {
    piece.text.clear();
    piece.text.reserve(static_cast<qsizetype>(units));
    piece.offsets.clear();
    piece.offsets.reserve(units + 1);
    std::size_t hidden = 0;
    std::uint32_t hiddenAt = 0;
    const auto showHidden = [&] {
        if (hidden == 0)
            return;
        const QString count = u'+' + QString::number(hidden);
        piece.text += count;
        piece.offsets.insert(piece.offsets.end(), static_cast<std::size_t>(count.size()), hiddenAt);
        hidden = 0;
    };
    for (std::size_t i = 0; i < units;) {
        const char16_t unit = m_decoded[i];
        const bool pair =
            QChar::isHighSurrogate(unit) && i + 1 < units && QChar::isLowSurrogate(m_decoded[i + 1]);
        const std::size_t length = pair ? 2 : 1;
        // A cheap test first: marks start at U+0300.
        const bool mark = unit >= 0x300 && QChar::isMark(pair ? QChar::surrogateToUcs4(unit, m_decoded[i + 1])
                                                              : char32_t{unit});
        if (mark && marks >= kMarksShown) {
            if (hidden++ == 0)
                hiddenAt = m_decodedOffsets[i];
        } else {
            showHidden();
            marks = mark ? marks + 1 : 0;
            piece.text.append(reinterpret_cast<const QChar *>(m_decoded.data() + i),
                              static_cast<qsizetype>(length));
            piece.offsets.insert(piece.offsets.end(),
                                 m_decodedOffsets.begin() + static_cast<std::ptrdiff_t>(i),
                                 m_decodedOffsets.begin() + static_cast<std::ptrdiff_t>(i + length));
        }
        i += length;
    }
    showHidden();
    piece.offsets.push_back(m_decodedOffsets[units]);
    piece.text.squeeze();
    piece.offsets.shrink_to_fit();
}

// The colour sequences of a sender's terminal output are drawn as the colours they set (the view's
// colour marker), not as their bytes, and so are the erases that come with them: their units go from the
// decoded text. Returns the units left.
std::size_t LineLayoutCache::hideColourSequences(std::string_view bytes, std::size_t units) const {
    std::vector<std::pair<std::size_t, std::size_t>> hidden;
    for (vextrel::SgrSequence sequence = vextrel::nextHidden(bytes, 0); sequence.found();
         sequence = vextrel::nextHidden(bytes, sequence.pos + sequence.length))
        hidden.emplace_back(sequence.pos, sequence.pos + sequence.length);
    if (hidden.empty())
        return units;
    // Offsets only grow from unit to unit.
    std::size_t kept = 0;
    std::size_t range = 0;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t offset = m_decodedOffsets[i];
        while (range < hidden.size() && hidden[range].second <= offset)
            ++range;
        if (range < hidden.size() && hidden[range].first <= offset)
            continue;
        m_decoded[kept] = m_decoded[i];
        m_decodedOffsets[kept] = offset;
        ++kept;
    }
    m_decodedOffsets[kept] = m_decodedOffsets[units];
    return kept;
}

void LineLayoutCache::layOut(Piece& piece, std::size_t lineStart) const {
    const std::string bytes = m_text.copy(piece.start, piece.end - piece.start);
    m_decoded.resize(vextrel::kDisplayUnitsPerByte * bytes.size());
    m_decodedOffsets.resize(m_decoded.size() + 1);
    std::size_t units = vextrel::decodeForDisplay(bytes, m_decoded.data(), m_decodedOffsets.data());
    units = hideColourSequences(bytes, units);

    // Marks start at U+0300: most pieces have none, and go as they are.
    if (std::none_of(m_decoded.begin(), m_decoded.begin() + static_cast<std::ptrdiff_t>(units),
                     [](char16_t unit) { return unit >= 0x300; })) {
        piece.text =
            QString(reinterpret_cast<const QChar *>(m_decoded.data()), static_cast<qsizetype>(units));
        piece.offsets.assign(m_decodedOffsets.begin(),
                             m_decodedOffsets.begin() + static_cast<std::ptrdiff_t>(units + 1));
    } else {
        showMarksOf(piece, units, piece.start > lineStart ? marksBefore(lineStart, piece.start) : 0);
    }

    // The units of one character that are more than a surrogate pair.
    piece.escapes.clear();
    const auto textUnits = static_cast<std::size_t>(piece.text.size());
    for (std::size_t i = 0; i + 1 < textUnits;) {
        std::size_t j = i + 1;
        while (j < textUnits && piece.offsets[j] == piece.offsets[i])
            ++j;
        if (j - i > 1 && !piece.text.at(static_cast<qsizetype>(i)).isHighSurrogate())
            piece.escapes.emplace_back(static_cast<int>(i), static_cast<int>(j));
        i = j;
    }

    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(8 * QFontMetricsF(m_font).horizontalAdvance(u' '));
    piece.layout.setText(piece.text);
    piece.layout.setFont(m_font);
    piece.layout.setTextOption(option);
    piece.layout.setCacheEnabled(true);
    piece.layout.beginLayout();
    qreal y = 0;
    for (QTextLine row = piece.layout.createLine(); row.isValid(); row = piece.layout.createLine()) {
        row.setLineWidth(m_width);
        row.setPosition(QPointF(0, y));
        y += row.height();
    }
    piece.layout.endLayout();
    piece.height = piece.layout.lineCount() > 0 ? y : emptyRowHeight();
}

void LineLayoutCache::finishFrame() {
    for (auto it = m_pieces.begin(); it != m_pieces.end();) {
        if (it->second->usedInFrame + 1 < m_frame)
            it = m_pieces.erase(it);
        else
            ++it;
    }
    std::erase_if(m_rowCuts, [this](const auto& entry) { return entry.second.usedInFrame + 1 < m_frame; });
    ++m_frame;
}
