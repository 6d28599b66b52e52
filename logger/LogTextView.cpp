#include "logger/LogTextView.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextOption>
#include <QWheelEvent>

#include <algorithm>
#include <climits>

using vextrel::LogText;

const char *const LogTextView::kBytesMimeType = "application/x-vextrel-log-bytes";

namespace {

// One paint per frame at most: appends arrive one per event-loop turn while each sender waits for its
// reply, so a zero timer or a plain update() would paint once per message.
constexpr int kFrameMs = 16;
constexpr int kDragScrollMs = 50;
constexpr qreal kMargin = 2;

void appendCodePoint(QString& text, char32_t code) {
    if (code < 0x10000) {
        text.append(QChar(static_cast<char16_t>(code)));
    } else {
        text.append(QChar::highSurrogate(code));
        text.append(QChar::lowSurrogate(code));
    }
}

char32_t decodeSequence(std::string_view bytes, std::size_t pos, std::size_t length) {
    const auto at = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
    };
    switch (length) {
    case 1:
        return at(pos);
    case 2:
        return ((at(pos) & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    case 3:
        return ((at(pos) & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    default:
        return ((at(pos) & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
               (at(pos + 3) & 0x3F);
    }
}

// Decodes one line for display; offsets receives the byte offset of each UTF-16 unit and of the end.
QString decodeForDisplay(std::string_view bytes, std::vector<std::uint32_t> *offsets) {
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    if (offsets) {
        offsets->clear();
        offsets->reserve(bytes.size() + 1);
    }
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t length = vextrel::utf8SequenceLength(bytes, pos);
        const qsizetype before = text.size();
        if (length == 0) {
            text.append(QChar::ReplacementCharacter);
        } else {
            const char32_t code = decodeSequence(bytes, pos, length);
            if (code == U'\t')
                text.append(QChar(u'\t'));
            else if (code < 0x20)
                text.append(QChar(static_cast<char16_t>(0x2400 + code))); // control pictures: ␀ … ␍ …
            else if (code == 0x7F)
                text.append(QChar(u'\u2421'));
            else
                appendCodePoint(text, code);
        }
        if (offsets)
            for (qsizetype i = before; i < text.size(); ++i)
                offsets->push_back(static_cast<std::uint32_t>(pos));
        pos += std::max<std::size_t>(length, 1);
    }
    if (offsets)
        offsets->push_back(static_cast<std::uint32_t>(bytes.size()));
    return text;
}

enum class CharClass { Space, Word, Other };

CharClass classOf(QChar c) {
    if (c.isSpace())
        return CharClass::Space;
    if (c.isLetterOrNumber() || c == u'_' || c.isMark())
        return CharClass::Word;
    return CharClass::Other;
}

// Line breaks of pasted text become CR LF, whichever convention the text came with.
std::string encodeForLog(const QString& text) {
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalized.replace(u'\r', u'\n');
    normalized.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    const QByteArray utf8 = normalized.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

} // namespace

LogTextView::LogTextView(std::string_view initialText, QWidget *parent)
    : QAbstractScrollArea(parent), m_text(initialText) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always shown, so the wrap width does not change as the text grows past one screen.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    syncWithText();
}

LogTextView::~LogTextView() = default;

void LogTextView::append(std::string_view entry) {
    m_text.append(entry);
    scheduleFrame();
}

void LogTextView::appendBatch(const std::vector<std::string>& entries) {
    m_text.appendBatch(entries);
    scheduleFrame();
}

void LogTextView::clear() {
    m_text.clear();
    m_cursor = m_anchor = 0;
    m_top = {};
    m_followBottom = true;
    scheduleFrame();
}

void LogTextView::scheduleFrame() {
    if (!m_frameTimer.isActive())
        m_frameTimer.start(kFrameMs, this);
}

void LogTextView::applyPendingChanges() {
    syncWithText();
    finishFrame();
    viewport()->update();
}

// Catches up with whatever changed in the text since the last look: edits drop every layout and put
// caret and selection back on boundaries; appends only move the end. It asks for no paint: a paint
// that catches up would otherwise ask for the next one, and paint once per message again.
void LogTextView::syncWithText() {
    if (m_text.editRevision() != m_syncedEditRevision) {
        m_syncedEditRevision = m_text.editRevision();
        invalidateLayouts();
        m_cursor = m_text.charStart(m_cursor);
        m_anchor = m_text.charStart(m_anchor);
        m_top.line = std::min(m_top.line, m_text.lineCount() - 1);
    }
    if (m_text.revision() == m_syncedRevision)
        return;
    m_syncedRevision = m_text.revision();
    const RowPos bottom = bottomTop();
    if (m_followBottom || m_top > bottom)
        m_top = bottom;
    m_top.row = std::min(m_top.row, rowCount(m_top.line) - 1);
    updateScrollBar();
}

void LogTextView::invalidateLayouts() {
    m_layouts.clear();
    m_bottomRevision = ~std::uint64_t{0};
    m_syncedRevision = ~std::uint64_t{0};
}

qreal LogTextView::layoutWidth() const {
    return std::max<qreal>(1, viewport()->width() - 2 * kMargin);
}

LogTextView::LineLayout& LogTextView::lineLayout(std::size_t line) const {
    const std::size_t start = m_text.lineStart(line);
    const std::size_t end = m_text.lineEnd(line);
    auto& slot = m_layouts[line];
    // An append can turn the empty last line into an entry: the byte range tells.
    if (!slot || slot->start != start || slot->end != end) {
        slot = std::make_unique<LineLayout>();
        slot->start = start;
        slot->end = end;
        slot->text = decodeForDisplay(m_text.bytes().substr(start, end - start), &slot->byteOffsets);
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTabStopDistance(8 * QFontMetricsF(font()).horizontalAdvance(u' '));
        slot->layout.setText(slot->text);
        slot->layout.setFont(font());
        slot->layout.setTextOption(option);
        slot->layout.setCacheEnabled(true);
        slot->layout.beginLayout();
        qreal y = 0;
        for (QTextLine row = slot->layout.createLine(); row.isValid(); row = slot->layout.createLine()) {
            row.setLineWidth(layoutWidth());
            row.setPosition(QPointF(0, y));
            y += row.height();
        }
        slot->layout.endLayout();
        slot->height = y;
    }
    slot->usedInFrame = m_frame;
    return *slot;
}

// Lines used in the last two frames stay laid out; everything else goes, so paging through a million
// lines keeps only a screenful. Frames end without a paint too: a hidden or minimised window still
// lays out the lines that arrive at the end.
void LogTextView::finishFrame() {
    for (auto it = m_layouts.begin(); it != m_layouts.end();) {
        if (it->second->usedInFrame + 1 < m_frame)
            it = m_layouts.erase(it);
        else
            ++it;
    }
    ++m_frame;
}

int LogTextView::rowCount(std::size_t line) const {
    return std::max(1, lineLayout(line).layout.lineCount());
}

qreal LogTextView::rowHeight(RowPos pos) const {
    const QTextLayout& layout = lineLayout(pos.line).layout;
    if (pos.row >= layout.lineCount())
        return QFontMetricsF(font()).height();
    return layout.lineAt(pos.row).height();
}

LogTextView::RowPos LogTextView::lastRow() const {
    const std::size_t line = m_text.lineCount() - 1;
    return {line, rowCount(line) - 1};
}

LogTextView::RowPos LogTextView::advanceRows(RowPos pos, long rows) const {
    while (rows > 0) {
        const int count = rowCount(pos.line);
        if (pos.row + rows < count) {
            pos.row += static_cast<int>(rows);
            break;
        }
        if (pos.line + 1 >= m_text.lineCount()) {
            pos.row = count - 1;
            break;
        }
        rows -= count - pos.row;
        ++pos.line;
        pos.row = 0;
    }
    while (rows < 0) {
        if (pos.row + rows >= 0) {
            pos.row += static_cast<int>(rows);
            break;
        }
        if (pos.line == 0) {
            pos.row = 0;
            break;
        }
        rows += pos.row + 1;
        --pos.line;
        pos.row = rowCount(pos.line) - 1;
    }
    return pos;
}

// The highest top row that still shows the given row at the bottom of the viewport.
LogTextView::RowPos LogTextView::topForBottomRow(RowPos bottom) const {
    const qreal available = viewport()->height();
    RowPos top = bottom;
    qreal used = rowHeight(top);
    while (top.line > 0 || top.row > 0) {
        const RowPos above = advanceRows(top, -1);
        used += rowHeight(above);
        if (used > available)
            break;
        top = above;
    }
    return top;
}

// The top row when the view shows the end of the text; kept until the text or the geometry changes.
LogTextView::RowPos LogTextView::bottomTop() const {
    if (m_bottomRevision != m_text.revision()) {
        m_bottomTop = topForBottomRow(lastRow());
        m_bottomRevision = m_text.revision();
    }
    return m_bottomTop;
}

void LogTextView::setTop(RowPos top, bool byUser) {
    const RowPos bottom = bottomTop();
    m_top = std::min(top, bottom);
    m_top.row = std::clamp(m_top.row, 0, rowCount(m_top.line) - 1);
    if (byUser)
        m_followBottom = m_top == bottom;
    updateScrollBar();
    viewport()->update();
}

void LogTextView::scrollRows(long rows) {
    setTop(advanceRows(m_top, rows), true);
}

// The scroll bar counts text lines, as a plain-text editor's does, so its range never needs the
// height of every line.
void LogTextView::updateScrollBar() {
    QScrollBar *bar = verticalScrollBar();
    const auto toInt = [](std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); };
    m_settingScrollBar = true;
    bar->setRange(0, toInt(bottomTop().line));
    bar->setPageStep(std::max(1, visibleRows()));
    bar->setValue(toInt(m_top.line));
    m_settingScrollBar = false;
}

void LogTextView::scrollContentsBy(int, int) {
    if (m_settingScrollBar)
        return;
    const auto value = static_cast<std::size_t>(verticalScrollBar()->value());
    const RowPos bottom = bottomTop();
    setTop(value >= bottom.line ? bottom : RowPos{value, 0}, true);
}

int LogTextView::visibleRows() const {
    const qreal available = viewport()->height();
    int rows = 0;
    qreal used = 0;
    for (RowPos pos = m_top;; ++rows) {
        used += rowHeight(pos);
        if (used > available)
            break;
        const RowPos next = advanceRows(pos, 1);
        if (next == pos) {
            ++rows;
            break;
        }
        pos = next;
    }
    return rows;
}

int LogTextView::textIndex(const LineLayout& layout, std::size_t pos) const {
    const auto relative =
        static_cast<std::uint32_t>(std::clamp(pos, layout.start, layout.end) - layout.start);
    const auto it = std::lower_bound(layout.byteOffsets.begin(), layout.byteOffsets.end(), relative);
    return static_cast<int>(it - layout.byteOffsets.begin());
}

LogTextView::RowPos LogTextView::rowOfPosition(std::size_t pos) const {
    const std::size_t line = m_text.lineOf(pos);
    const LineLayout& layout = lineLayout(line);
    const QTextLine row = layout.layout.lineForTextPosition(textIndex(layout, pos));
    return {line, row.isValid() ? row.lineNumber() : 0};
}

std::size_t LogTextView::positionInRow(RowPos pos, qreal x, QTextLine::CursorPosition mode) const {
    const LineLayout& layout = lineLayout(pos.line);
    if (pos.row >= layout.layout.lineCount())
        return layout.start;
    const QTextLine row = layout.layout.lineAt(pos.row);
    const int index = std::clamp(row.xToCursor(x - kMargin, mode), 0, static_cast<int>(layout.text.size()));
    return m_text.charStart(layout.start + layout.byteOffsets[static_cast<std::size_t>(index)]);
}

std::size_t LogTextView::positionAt(QPointF point, QTextLine::CursorPosition mode) const {
    RowPos pos = m_top;
    qreal y = 0;
    if (point.y() >= 0) {
        for (;;) {
            const qreal height = rowHeight(pos);
            if (point.y() < y + height)
                break;
            const RowPos next = advanceRows(pos, 1);
            if (next == pos)
                return m_text.size();
            y += height;
            pos = next;
        }
    }
    return positionInRow(pos, point.x(), mode);
}

qreal LogTextView::cursorX() const {
    const LineLayout& layout = lineLayout(m_text.lineOf(m_cursor));
    const int index = textIndex(layout, m_cursor);
    const QTextLine row = layout.layout.lineForTextPosition(index);
    return kMargin + (row.isValid() ? row.cursorToX(index) : 0);
}

// In viewport coordinates; empty when the caret is off screen.
QRect LogTextView::cursorRect() const {
    const RowPos caret = rowOfPosition(m_cursor);
    if (caret < m_top)
        return {};
    qreal y = 0;
    for (RowPos pos = m_top; pos < caret; pos = advanceRows(pos, 1)) {
        y += rowHeight(pos);
        if (y > viewport()->height())
            return {};
    }
    return QRectF(cursorX(), y, 1, rowHeight(caret)).toAlignedRect();
}

void LogTextView::paintEvent(QPaintEvent *) {
    syncWithText();
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const qreal height = viewport()->height();
    const std::size_t selStart = std::min(m_cursor, m_anchor);
    const std::size_t selEnd = std::max(m_cursor, m_anchor);
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(palette().brush(QPalette::Highlight));
    selectedFormat.setForeground(palette().brush(QPalette::HighlightedText));
    const bool drawCaret = hasFocus() && m_cursorShown;

    qreal y = -lineLayout(m_top.line).layout.lineAt(m_top.row).y();
    for (std::size_t line = m_top.line; line < m_text.lineCount() && y < height; ++line) {
        LineLayout& layout = lineLayout(line);
        QList<QTextLayout::FormatRange> selections;
        if (selStart < selEnd && selStart <= layout.end && selEnd > layout.start) {
            const int from = textIndex(layout, selStart);
            const int to = textIndex(layout, selEnd);
            if (to > from)
                selections.append({from, to - from, selectedFormat});
        }
        const QPointF origin(kMargin, y);
        layout.layout.draw(&painter, origin, selections);
        if (drawCaret && m_cursor >= layout.start && m_cursor <= layout.end)
            layout.layout.drawCursor(&painter, origin, textIndex(layout, m_cursor), 1);
        y += layout.height;
    }
    finishFrame();
}

void LogTextView::timerEvent(QTimerEvent *event) {
    if (event->timerId() == m_frameTimer.timerId()) {
        m_frameTimer.stop();
        syncWithText();
        finishFrame();
        viewport()->update();
    } else if (event->timerId() == m_blinkTimer.timerId()) {
        m_cursorShown = !m_cursorShown;
        viewport()->update(cursorRect().adjusted(-1, 0, 1, 0));
    } else if (event->timerId() == m_dragScrollTimer.timerId()) {
        const qreal y = m_lastMousePos.y();
        if (y < 0)
            scrollRows(-1);
        else if (y >= viewport()->height())
            scrollRows(1);
        else
            m_dragScrollTimer.stop();
        moveCursor(positionAt(m_lastMousePos), true);
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void LogTextView::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    invalidateLayouts();
    syncWithText();
}

void LogTextView::changeEvent(QEvent *event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        invalidateLayouts();
        syncWithText();
        viewport()->update();
    }
}

void LogTextView::setFramed(bool framed) {
    setFrameStyle(framed ? (QFrame::StyledPanel | QFrame::Sunken) : QFrame::NoFrame);
}

bool LogTextView::isFramed() const {
    return frameShape() != QFrame::NoFrame;
}

QString LogTextView::displayText(std::size_t line) const {
    return decodeForDisplay(m_text.line(line), nullptr);
}

// ---- caret and selection ------------------------------------------------------------------------

void LogTextView::setCursorPosition(std::size_t pos, bool keepAnchor) {
    syncWithText();
    moveCursor(pos, keepAnchor);
}

void LogTextView::moveCursor(std::size_t pos, bool keepAnchor, bool keepGoalX) {
    m_cursor = m_text.charStart(pos);
    if (!keepAnchor)
        m_anchor = m_cursor;
    if (!keepGoalX)
        m_goalX = -1;
    ensureCursorVisible();
    restartBlink();
    viewport()->update();
}

void LogTextView::ensureCursorVisible() {
    const RowPos caret = rowOfPosition(m_cursor);
    RowPos top = m_top;
    if (caret < top)
        top = caret;
    else
        top = std::max(top, topForBottomRow(caret));
    if (top != m_top)
        setTop(top, true);
}

void LogTextView::selectAll() {
    syncWithText();
    m_anchor = 0;
    m_cursor = m_text.size();
    restartBlink();
    viewport()->update();
}

std::string LogTextView::selectedBytes() const {
    const std::size_t from = std::min(m_cursor, m_anchor);
    return std::string(m_text.bytes().substr(from, std::max(m_cursor, m_anchor) - from));
}

QString LogTextView::selectedText() const {
    const std::string bytes = selectedBytes();
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

void LogTextView::moveVertically(long rows, bool keepAnchor) {
    if (m_goalX < 0)
        m_goalX = cursorX();
    const RowPos from = rowOfPosition(m_cursor);
    const RowPos to = advanceRows(from, rows);
    std::size_t pos = positionInRow(to, m_goalX);
    if (to == from) // already on the first or last row: go to its start or end
        pos = rows < 0 ? 0 : m_text.size();
    moveCursor(pos, keepAnchor, true);
}

// Scrolls a page from where the view is, not from the caret: the caret keeps its place on the screen,
// or comes to the first or last row when it was off screen.
void LogTextView::movePage(int direction, bool keepAnchor) {
    if (m_goalX < 0)
        m_goalX = cursorX();
    const int rows = std::max(1, visibleRows());
    const QRect caret = cursorRect();
    qreal y = 0;
    if (!caret.isNull())
        y = caret.center().y();
    else if (direction > 0)
        y = std::max(0, viewport()->height() - 1);
    const RowPos before = m_top;
    setTop(advanceRows(m_top, static_cast<long>(rows) * direction), true);
    const std::size_t pos =
        m_top == before ? (direction < 0 ? 0 : m_text.size()) : positionAt(QPointF(m_goalX, y));
    moveCursor(pos, keepAnchor, true);
}

std::size_t LogTextView::wordBoundary(std::size_t pos, bool forward) const {
    const std::size_t line = m_text.lineOf(pos);
    const LineLayout& layout = lineLayout(line);
    const QString& text = layout.text;
    int index = textIndex(layout, pos);
    if (forward) {
        if (pos >= layout.end)
            return m_text.nextChar(pos);
        const CharClass first = classOf(text[index]);
        while (index < text.size() && classOf(text[index]) == first)
            ++index;
        while (index < text.size() && classOf(text[index]) == CharClass::Space)
            ++index;
    } else {
        if (pos <= layout.start)
            return m_text.prevChar(pos);
        while (index > 0 && classOf(text[index - 1]) == CharClass::Space)
            --index;
        if (index > 0) {
            const CharClass cls = classOf(text[index - 1]);
            while (index > 0 && classOf(text[index - 1]) == cls)
                --index;
        }
    }
    return m_text.charStart(layout.start + layout.byteOffsets[static_cast<std::size_t>(index)]);
}

void LogTextView::selectWordAt(std::size_t pos) {
    const LineLayout& layout = lineLayout(m_text.lineOf(pos));
    const QString& text = layout.text;
    int from = textIndex(layout, pos);
    int to = from;
    if (from >= text.size()) {
        if (from == 0)
            return moveCursor(pos, false);
        --from; // at the line's end: the word before
    }
    const CharClass cls = classOf(text[from]);
    if (cls == CharClass::Other) {
        to = from + 1;
    } else {
        to = from;
        while (from > 0 && classOf(text[from - 1]) == cls)
            --from;
        while (to < text.size() && classOf(text[to]) == cls)
            ++to;
    }
    m_anchor = m_text.charStart(layout.start + layout.byteOffsets[static_cast<std::size_t>(from)]);
    m_cursor = m_text.charStart(layout.start + layout.byteOffsets[static_cast<std::size_t>(to)]);
    m_goalX = -1;
    restartBlink();
    viewport()->update();
}

// ---- editing ------------------------------------------------------------------------------------

void LogTextView::insertBytes(std::string_view bytes) {
    syncWithText();
    const std::size_t from = std::min(m_cursor, m_anchor);
    m_text.replace(from, std::max(m_cursor, m_anchor) - from, bytes);
    // Syncing puts caret and anchor back on boundaries: a deletion may have joined a CR with an LF
    // or the halves of a UTF-8 sequence.
    m_cursor = m_anchor = from + bytes.size();
    syncWithText();
    moveCursor(m_cursor, false);
}

void LogTextView::deleteChars(bool forward, bool wholeWord) {
    if (!hasSelection()) {
        const std::size_t other = wholeWord
                                      ? wordBoundary(m_cursor, forward)
                                      : (forward ? m_text.nextChar(m_cursor) : m_text.prevChar(m_cursor));
        m_anchor = other;
    }
    if (hasSelection())
        insertBytes({});
}

void LogTextView::copy() const {
    if (!hasSelection())
        return;
    const std::string bytes = selectedBytes();
    auto *mime = new QMimeData;
    mime->setText(selectedText());
    mime->setData(QString::fromLatin1(kBytesMimeType),
                  QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    QGuiApplication::clipboard()->setMimeData(mime);
}

void LogTextView::cut() {
    if (!hasSelection())
        return;
    copy();
    insertBytes({});
}

void LogTextView::paste() {
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    if (!mime)
        return;
    if (mime->hasFormat(QString::fromLatin1(kBytesMimeType))) {
        const QByteArray bytes = mime->data(QString::fromLatin1(kBytesMimeType));
        insertBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } else if (mime->hasText()) {
        insertBytes(encodeForLog(mime->text()));
    }
}

// ---- input --------------------------------------------------------------------------------------

bool LogTextView::event(QEvent *event) {
    // Edit keys belong to the view while it has focus, not to shortcuts of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool editKey =
            key == QKeySequence::Copy || key == QKeySequence::Cut || key == QKeySequence::Paste ||
            key == QKeySequence::SelectAll || key == QKeySequence::Delete || key == QKeySequence::Backspace ||
            key == QKeySequence::MoveToStartOfDocument || key == QKeySequence::MoveToEndOfDocument ||
            key == QKeySequence::MoveToStartOfLine || key == QKeySequence::MoveToEndOfLine;
        const bool printable = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                               !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        if (editKey || printable) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void LogTextView::keyPressEvent(QKeyEvent *event) {
    syncWithText();
    const auto is = [event](QKeySequence::StandardKey key) { return event->matches(key); };
    if (is(QKeySequence::MoveToNextChar) || is(QKeySequence::SelectNextChar)) {
        moveCursor(hasSelection() && is(QKeySequence::MoveToNextChar) ? std::max(m_cursor, m_anchor)
                                                                      : m_text.nextChar(m_cursor),
                   is(QKeySequence::SelectNextChar));
    } else if (is(QKeySequence::MoveToPreviousChar) || is(QKeySequence::SelectPreviousChar)) {
        moveCursor(hasSelection() && is(QKeySequence::MoveToPreviousChar) ? std::min(m_cursor, m_anchor)
                                                                          : m_text.prevChar(m_cursor),
                   is(QKeySequence::SelectPreviousChar));
    } else if (is(QKeySequence::MoveToNextWord) || is(QKeySequence::SelectNextWord)) {
        moveCursor(wordBoundary(m_cursor, true), is(QKeySequence::SelectNextWord));
    } else if (is(QKeySequence::MoveToPreviousWord) || is(QKeySequence::SelectPreviousWord)) {
        moveCursor(wordBoundary(m_cursor, false), is(QKeySequence::SelectPreviousWord));
    } else if (is(QKeySequence::MoveToNextLine) || is(QKeySequence::SelectNextLine)) {
        moveVertically(1, is(QKeySequence::SelectNextLine));
    } else if (is(QKeySequence::MoveToPreviousLine) || is(QKeySequence::SelectPreviousLine)) {
        moveVertically(-1, is(QKeySequence::SelectPreviousLine));
    } else if (is(QKeySequence::MoveToNextPage) || is(QKeySequence::SelectNextPage)) {
        movePage(1, is(QKeySequence::SelectNextPage));
    } else if (is(QKeySequence::MoveToPreviousPage) || is(QKeySequence::SelectPreviousPage)) {
        movePage(-1, is(QKeySequence::SelectPreviousPage));
    } else if (is(QKeySequence::MoveToStartOfLine) || is(QKeySequence::SelectStartOfLine) ||
               is(QKeySequence::MoveToEndOfLine) || is(QKeySequence::SelectEndOfLine)) {
        // Home and End work on the wrapped row the caret is on.
        const RowPos row = rowOfPosition(m_cursor);
        const LineLayout& layout = lineLayout(row.line);
        const QTextLine textRow = layout.layout.lineAt(row.row);
        int index = textRow.textStart();
        if (is(QKeySequence::MoveToEndOfLine) || is(QKeySequence::SelectEndOfLine)) {
            index += textRow.textLength();
            // The end of a wrapped row is the start of the next one; stay before the wrap.
            if (row.row + 1 < layout.layout.lineCount() && index > textRow.textStart())
                --index;
        }
        moveCursor(layout.start + layout.byteOffsets[static_cast<std::size_t>(index)],
                   is(QKeySequence::SelectStartOfLine) || is(QKeySequence::SelectEndOfLine));
    } else if (is(QKeySequence::MoveToStartOfDocument) || is(QKeySequence::SelectStartOfDocument)) {
        moveCursor(0, is(QKeySequence::SelectStartOfDocument));
    } else if (is(QKeySequence::MoveToEndOfDocument) || is(QKeySequence::SelectEndOfDocument)) {
        moveCursor(m_text.size(), is(QKeySequence::SelectEndOfDocument));
    } else if (is(QKeySequence::SelectAll)) {
        selectAll();
    } else if (is(QKeySequence::Copy)) {
        copy();
    } else if (is(QKeySequence::Cut)) {
        cut();
    } else if (is(QKeySequence::Paste)) {
        paste();
    } else if (is(QKeySequence::Delete)) {
        deleteChars(true, false);
    } else if (is(QKeySequence::Backspace) || event->key() == Qt::Key_Backspace) {
        deleteChars(false, false);
    } else if (is(QKeySequence::DeleteEndOfWord)) {
        deleteChars(true, true);
    } else if (is(QKeySequence::DeleteStartOfWord)) {
        deleteChars(false, true);
    } else if (is(QKeySequence::InsertParagraphSeparator) || is(QKeySequence::InsertLineSeparator)) {
        insertBytes("\r\n");
    } else if (is(QKeySequence::Undo) || is(QKeySequence::Redo)) {
        // No undo: it would remove received lines.
    } else {
        const QString text = event->text();
        const bool printable = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.isPrint() || c == u'\t';
        });
        if (printable && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            const QByteArray utf8 = text.toUtf8();
            insertBytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        } else {
            QAbstractScrollArea::keyPressEvent(event);
            return;
        }
    }
    event->accept();
}

void LogTextView::inputMethodEvent(QInputMethodEvent *event) {
    if (!event->commitString().isEmpty()) {
        const QByteArray utf8 = event->commitString().toUtf8();
        insertBytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    }
    event->accept();
}

QVariant LogTextView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return cursorRect().translated(viewport()->geometry().topLeft());
    case Qt::ImFont:
        return font();
    case Qt::ImHints:
        return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImSurroundingText:
        return lineLayout(m_text.lineOf(m_cursor)).text;
    case Qt::ImCursorPosition:
        return textIndex(lineLayout(m_text.lineOf(m_cursor)), m_cursor);
    case Qt::ImAnchorPosition:
        return m_text.lineOf(m_anchor) == m_text.lineOf(m_cursor)
                   ? textIndex(lineLayout(m_text.lineOf(m_cursor)), m_anchor)
                   : textIndex(lineLayout(m_text.lineOf(m_cursor)), m_cursor);
    case Qt::ImCurrentSelection:
        return selectedText();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void LogTextView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    syncWithText();
    m_selecting = true;
    m_lastMousePos = event->position();
    moveCursor(positionAt(event->position()), event->modifiers() & Qt::ShiftModifier);
}

void LogTextView::mouseMoveEvent(QMouseEvent *event) {
    if (!m_selecting || !(event->buttons() & Qt::LeftButton))
        return;
    m_lastMousePos = event->position();
    const qreal y = m_lastMousePos.y();
    if (y < 0 || y >= viewport()->height()) {
        if (!m_dragScrollTimer.isActive())
            m_dragScrollTimer.start(kDragScrollMs, this);
    } else {
        m_dragScrollTimer.stop();
    }
    moveCursor(positionAt(m_lastMousePos), true);
}

void LogTextView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        m_selecting = false;
        m_dragScrollTimer.stop();
    }
    event->accept();
}

void LogTextView::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    syncWithText();
    selectWordAt(positionAt(event->position(), QTextLine::CursorOnCharacter));
}

void LogTextView::wheelEvent(QWheelEvent *event) {
    syncWithText();
    // Whole notches scroll by the desktop's number of rows; a touchpad's small steps add up.
    m_wheelRemainder += event->angleDelta().y();
    const int notches = m_wheelRemainder / QWheelEvent::DefaultDeltasPerStep;
    m_wheelRemainder -= notches * QWheelEvent::DefaultDeltasPerStep;
    if (notches != 0)
        scrollRows(-static_cast<long>(notches) * QApplication::wheelScrollLines());
    event->accept();
}

void LogTextView::focusInEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
}

void LogTextView::focusOutEvent(QFocusEvent *event) {
    QAbstractScrollArea::focusOutEvent(event);
    stopBlink();
}

void LogTextView::restartBlink() {
    m_cursorShown = true;
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flashTime > 0)
        m_blinkTimer.start(flashTime / 2, this);
    else
        m_blinkTimer.stop();
    viewport()->update();
}

void LogTextView::stopBlink() {
    m_blinkTimer.stop();
    m_cursorShown = false;
    viewport()->update();
}
