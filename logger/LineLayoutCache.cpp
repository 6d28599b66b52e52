#include "logger/LineLayoutCache.h"

#include "engine/DisplayDecoder.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QTextOption>

#include <algorithm>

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
    if (rowChars > 0 && rowChars < kProbeChars)
        m_pieceBytes = kPieceBytes / static_cast<std::size_t>(rowChars) * static_cast<std::size_t>(rowChars);
}

void LineLayoutCache::clear() {
    m_pieces.clear();
}

void LineLayoutCache::applyEdit(const vextrel::LogText::Edit& edit) {
    decltype(m_pieces) kept;
    for (auto& [key, piece] : m_pieces) {
        if (key.line < edit.line) {
            kept.emplace(key, std::move(piece));
        } else if (key.line > edit.line + edit.removedBreaks) {
            // Unsigned arithmetic wraps back to the right place when the edit shrank the text.
            piece->start = piece->start + edit.inserted - edit.removed;
            piece->end = piece->end + edit.inserted - edit.removed;
            kept.emplace(Key{key.line - edit.removedBreaks + edit.insertedBreaks, key.piece},
                         std::move(piece));
        }
    }
    m_pieces.swap(kept);
}

qreal LineLayoutCache::emptyRowHeight() const {
    return QFontMetricsF(m_font).height();
}

std::size_t LineLayoutCache::pieceCount(std::size_t line) const {
    return pieceCountOf(m_text.lineStart(line), m_text.lineEnd(line));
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
    const std::size_t start = m_text.lineStart(line);
    const std::size_t end = m_text.lineEnd(line);
    return boundary(start, end, piece, pieceCount(line));
}

std::size_t LineLayoutCache::pieceOf(std::size_t line, std::size_t pos) const {
    const std::size_t start = m_text.lineStart(line);
    const std::size_t end = m_text.lineEnd(line);
    const std::size_t count = pieceCountOf(start, end);
    if (pos >= end)
        return count - 1;
    if (pos <= start)
        return 0;
    // A boundary lies at most a space search (and a character) before its nominal place.
    std::size_t piece = std::min(count - 1, (pos - start) / m_pieceBytes);
    if (pos < boundary(start, end, piece, count))
        --piece;
    else if (piece + 1 < count && pos >= boundary(start, end, piece + 1, count))
        ++piece;
    return piece;
}

LineLayoutCache::Piece& LineLayoutCache::piece(std::size_t line, std::size_t index) {
    const std::size_t lineStart = m_text.lineStart(line);
    const std::size_t lineEnd = m_text.lineEnd(line);
    const std::size_t count = pieceCountOf(lineStart, lineEnd);
    const std::size_t start = boundary(lineStart, lineEnd, index, count);
    const std::size_t end = boundary(lineStart, lineEnd, index + 1, count);
    auto& slot = m_pieces[Key{line, index}];
    // An append can turn the empty last line into an entry: the byte range tells.
    if (!slot || slot->start != start || slot->end != end) {
        slot = std::make_unique<Piece>();
        slot->start = start;
        slot->end = end;
        layOut(*slot);
    }
    slot->usedInFrame = m_frame;
    return *slot;
}

void LineLayoutCache::layOut(Piece& piece) const {
    const std::string bytes = m_text.copy(piece.start, piece.end - piece.start);
    piece.text.resize(static_cast<qsizetype>(bytes.size()));
    piece.offsets.resize(bytes.size() + 1);
    const std::size_t units = vextrel::decodeForDisplay(
        bytes, reinterpret_cast<char16_t *>(piece.text.data()), piece.offsets.data());
    piece.text.resize(static_cast<qsizetype>(units));
    piece.offsets.resize(units + 1);
    piece.offsets.shrink_to_fit();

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
    ++m_frame;
}
