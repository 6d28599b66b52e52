#include "logger/LineLayoutCache.h"

#include "engine/DisplayDecoder.h"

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
    clear();
}

void LineLayoutCache::setWidth(qreal width) {
    if (width == m_width)
        return;
    m_width = width;
    clear();
}

void LineLayoutCache::clear() {
    m_pieces.clear();
}

qreal LineLayoutCache::emptyRowHeight() const {
    return QFontMetricsF(m_font).height();
}

std::size_t LineLayoutCache::pieceCount(std::size_t line) const {
    const std::size_t length = m_text.lineEnd(line) - m_text.lineStart(line);
    return std::max<std::size_t>(1, (length + kPieceBytes - 1) / kPieceBytes);
}

std::size_t LineLayoutCache::boundary(std::size_t lineStart, std::size_t lineEnd, std::size_t piece,
                                      std::size_t count) const {
    if (piece == 0)
        return lineStart;
    if (piece >= count)
        return lineEnd;
    const std::size_t nominal = m_text.charStart(lineStart + piece * kPieceBytes);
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
    const std::size_t count = std::max<std::size_t>(1, (end - start + kPieceBytes - 1) / kPieceBytes);
    if (pos >= end)
        return count - 1;
    if (pos <= start)
        return 0;
    // A boundary lies at most a space search (and a character) before its nominal place.
    std::size_t piece = std::min(count - 1, (pos - start) / kPieceBytes);
    if (pos < boundary(start, end, piece, count))
        --piece;
    else if (piece + 1 < count && pos >= boundary(start, end, piece + 1, count))
        ++piece;
    return piece;
}

LineLayoutCache::Piece& LineLayoutCache::piece(std::size_t line, std::size_t index) {
    const std::size_t lineStart = m_text.lineStart(line);
    const std::size_t lineEnd = m_text.lineEnd(line);
    const std::size_t count = std::max<std::size_t>(1, (lineEnd - lineStart + kPieceBytes - 1) / kPieceBytes);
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
