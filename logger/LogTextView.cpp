#include "logger/LogTextView.h"

#include "engine/text/DisplayDecoder.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyleHints>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

using vextrel::CharClass;
using vextrel::LogText;
using Command = LogTextView::Command;

const char *const LogTextView::kBytesMimeType = "application/x-vextrel-log-bytes";

namespace {

// One paint per frame at most: appends arrive one per event-loop turn while each sender waits for its
// reply, so a zero timer or a plain update() would paint once per message.
constexpr int kFrameMs = 16;
// While appends stream in without a pause, 25 frames a second: nobody reads a flood line by line, and
// each frame (the text, the scroll bar, the flush) takes time from the intake.
constexpr int kStreamFrameMs = 40;
// How long a turn of the event loop spends cutting long lines where their rows start: about two
// pieces of words. Turns follow each other while the text stays as it is, one a frame while it changes.
constexpr std::chrono::milliseconds kRefineSlice{1};
constexpr int kDragScrollMs = 50;
constexpr qreal kMargin = 2;
// Rows kept between what a search found and the view's edge, so that the lines around it show too.
constexpr int kRevealMargin = 2;
// The sizes zooming stays within (points, or pixels for a font given in pixels).
constexpr int kMinFontSize = 4;
constexpr int kMaxFontSize = 72;

// Word moves see characters as Qt's Unicode tables classify them.
CharClass classOf(char32_t code) {
    if (QChar::isSpace(code))
        return CharClass::Space;
    if (QChar::isLetterOrNumber(code) || code == U'_' || QChar::isMark(code))
        return CharClass::Word;
    return CharClass::Other;
}

// The one key table: keyPressEvent runs what it finds here, and the same look-up claims these keys from
// the window's shortcuts while the view has focus. The bool says whether the move extends the selection.
struct KeyBinding {
    QKeySequence::StandardKey key;
    Command command;
    bool select;
    // For a key that is no standard key (key is UnknownKey): the key with its modifiers.
    QKeyCombination chord = {};
};

constexpr KeyBinding kKeyTable[] = {
    {QKeySequence::MoveToNextChar, Command::NextChar, false},
    {QKeySequence::SelectNextChar, Command::NextChar, true},
    {QKeySequence::MoveToPreviousChar, Command::PreviousChar, false},
    {QKeySequence::SelectPreviousChar, Command::PreviousChar, true},
    {QKeySequence::MoveToNextWord, Command::NextWord, false},
    {QKeySequence::SelectNextWord, Command::NextWord, true},
    {QKeySequence::MoveToPreviousWord, Command::PreviousWord, false},
    {QKeySequence::SelectPreviousWord, Command::PreviousWord, true},
    {QKeySequence::MoveToNextLine, Command::NextRow, false},
    {QKeySequence::SelectNextLine, Command::NextRow, true},
    {QKeySequence::MoveToPreviousLine, Command::PreviousRow, false},
    {QKeySequence::SelectPreviousLine, Command::PreviousRow, true},
    {QKeySequence::MoveToNextPage, Command::NextPage, false},
    {QKeySequence::SelectNextPage, Command::NextPage, true},
    {QKeySequence::MoveToPreviousPage, Command::PreviousPage, false},
    {QKeySequence::SelectPreviousPage, Command::PreviousPage, true},
    {QKeySequence::MoveToStartOfLine, Command::RowStart, false},
    {QKeySequence::SelectStartOfLine, Command::RowStart, true},
    {QKeySequence::MoveToEndOfLine, Command::RowEnd, false},
    {QKeySequence::SelectEndOfLine, Command::RowEnd, true},
    {QKeySequence::MoveToStartOfDocument, Command::DocumentStart, false},
    {QKeySequence::SelectStartOfDocument, Command::DocumentStart, true},
    {QKeySequence::MoveToEndOfDocument, Command::DocumentEnd, false},
    {QKeySequence::SelectEndOfDocument, Command::DocumentEnd, true},
    {QKeySequence::SelectAll, Command::SelectAll, false},
    {QKeySequence::Copy, Command::Copy, false},
    {QKeySequence::Cut, Command::Cut, false},
    {QKeySequence::Paste, Command::Paste, false},
    {QKeySequence::Delete, Command::DeleteNext, false},
    {QKeySequence::Backspace, Command::DeletePrevious, false},
    {QKeySequence::DeleteEndOfWord, Command::DeleteNextWord, false},
    {QKeySequence::DeleteStartOfWord, Command::DeletePreviousWord, false},
    {QKeySequence::InsertParagraphSeparator, Command::NewLine, false},
    {QKeySequence::InsertLineSeparator, Command::NewLine, false},
    {QKeySequence::Undo, Command::Undo, false},
    {QKeySequence::Redo, Command::Redo, false},
    // The font's size for this session, as in a browser or a terminal: Ctrl and +, - or 0. A plus needs
    // Shift on most layouts, so Ctrl+= zooms in as well.
    {QKeySequence::ZoomIn, Command::ZoomIn, false},
    {QKeySequence::UnknownKey, Command::ZoomIn, false, Qt::CTRL | Qt::Key_Equal},
    {QKeySequence::UnknownKey, Command::ZoomIn, false, Qt::CTRL | Qt::SHIFT | Qt::Key_Plus},
    {QKeySequence::ZoomOut, Command::ZoomOut, false},
    {QKeySequence::UnknownKey, Command::ZoomReset, false, Qt::CTRL | Qt::Key_0},
};

std::optional<KeyBinding> bindingFor(QKeyEvent *event) {
    // The keypad's keys count as the main keyboard's, as they do for standard keys.
    const QKeyCombination pressed(event->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier),
                                  static_cast<Qt::Key>(event->key()));
    for (const KeyBinding& binding : kKeyTable)
        if (binding.key == QKeySequence::UnknownKey ? pressed == binding.chord : event->matches(binding.key))
            return binding;
    // Shift+Backspace is no standard key, but deletes backward everywhere else.
    if (event->key() == Qt::Key_Backspace)
        return KeyBinding{QKeySequence::Backspace, Command::DeletePrevious, false};
    // Ctrl+Y redoes in most editors, also where the desktop's redo key is Ctrl+Shift+Z.
    if (event->key() == Qt::Key_Y && event->modifiers() == Qt::ControlModifier)
        return KeyBinding{QKeySequence::Redo, Command::Redo, false};
    return std::nullopt;
}

// The text a key types, or nothing when it types nothing printable.
QString typedText(const QKeyEvent *event) {
    const QString text = event->text();
    if (text.isEmpty() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        return {};
    const bool printable =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint() || c == u'\t'; });
    return printable ? text : QString();
}

// The copied bytes, and their text made only when something asks for it: decoding a selection of
// 64 MiB into UTF-16 takes a second, and is wasted unless another program pastes it as text. A selection
// for a middle click may be far larger than anything copied on purpose (Select All over a huge log), and
// most are never pasted: its bytes are read from the view when first asked for, as long as the text
// still holds them unchanged.
class LogMimeData : public QMimeData {
public:
    explicit LogMimeData(QByteArray bytes) : m_bytes(std::move(bytes)), m_fetched(true) {}
    LogMimeData(const LogTextView& view, std::size_t from, std::size_t to)
        : m_view(&view), m_from(from), m_to(to), m_editRevision(view.logText().editRevision()) {}

    QStringList formats() const override {
        return {QStringLiteral("text/plain"), QString::fromLatin1(LogTextView::kBytesMimeType)};
    }
    bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (mimeType == QLatin1String(LogTextView::kBytesMimeType))
            return bytes();
        if (mimeType != QLatin1String("text/plain"))
            return {};
        if (m_text.isNull()) {
            // Undecodable bytes become U+FFFD; line breaks LF, as other programs expect.
            m_text = QString::fromUtf8(bytes());
            m_text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        }
        if (type.id() == QMetaType::QByteArray)
            return m_text.toUtf8();
        return m_text;
    }

private:
    const QByteArray& bytes() const {
        if (!m_fetched) {
            m_fetched = true;
            // An edit or a Clear since has moved or removed the bytes; appends leave them.
            if (m_view && m_view->logText().editRevision() == m_editRevision &&
                m_to <= m_view->logText().size()) {
                m_bytes.resize(static_cast<qsizetype>(m_to - m_from));
                m_view->logText().copyTo(m_from, m_to - m_from, m_bytes.data());
            }
        }
        return m_bytes;
    }

    QPointer<const LogTextView> m_view;
    std::size_t m_from = 0;
    std::size_t m_to = 0;
    std::uint64_t m_editRevision = 0;
    mutable QByteArray m_bytes;
    mutable bool m_fetched = false;
    mutable QString m_text;
};

// A selection up to this size is copied for the primary selection at once, so it stays what was selected
// after the text changes.
constexpr std::size_t kEagerSelectionBytes = std::size_t{1} << 20;

LogTextView::SelectionClipboard *g_selectionClipboardForTest = nullptr;

void setPrimarySelection(QMimeData *data) {
    if (g_selectionClipboardForTest)
        g_selectionClipboardForTest->setMimeData(data);
    else if (QClipboard *clipboard = QGuiApplication::clipboard(); clipboard->supportsSelection())
        clipboard->setMimeData(data, QClipboard::Selection);
    else
        delete data;
}

const QMimeData *primarySelection() {
    if (g_selectionClipboardForTest)
        return g_selectionClipboardForTest->mimeData();
    QClipboard *clipboard = QGuiApplication::clipboard();
    return clipboard->supportsSelection() ? clipboard->mimeData(QClipboard::Selection) : nullptr;
}

std::string_view viewOf(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

LogTextView::LogTextView(vextrel::LogText& text, QWidget *parent)
    : QAbstractScrollArea(parent), m_text(text), m_cursor(m_text, classOf), m_layouts(m_text) {
    m_arrivals = new QToolButton(viewport());
    m_arrivals->setObjectName(QStringLiteral("FollowIndicator"));
    m_arrivals->setFont(QApplication::font(m_arrivals)); // a button's, not the log's
    m_arrivals->setFocusPolicy(Qt::NoFocus);             // the caret's keys stay with the text
    m_arrivals->setCursor(Qt::PointingHandCursor);
    m_arrivals->setToolTip(tr("К новым строкам (End)"));
    m_arrivals->hide();
    connect(m_arrivals, &QToolButton::clicked, this, [this] { setTop(bottomTop(), true); });
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always shown, so the wrap width does not change as the text grows past one screen.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    m_layouts.setFont(textFont());
    m_layouts.setWidth(layoutWidth());
    syncWithText();
}

LogTextView::~LogTextView() = default;

void LogTextView::textCleared() {
    m_cursor.setPosition(0);
    m_top = {};
    m_followBottom = true;
    updateArrivals();
    scheduleFrame();
}

void LogTextView::scheduleFrame() {
    if (m_frameTimer.isActive())
        return;
    const bool streaming = m_lastFrame.isValid() && m_lastFrame.elapsed() < kFrameMs;
    m_frameTimer.start(streaming ? kStreamFrameMs : kFrameMs, this);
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
        const bool oneEdit = m_text.editRevision() == m_syncedEditRevision + 1;
        m_syncedEditRevision = m_text.editRevision();
        const LogText::Edit& edit = m_text.lastEdit();
        if (oneEdit) {
            m_layouts.applyEdit(edit);
            // Lines typed or deleted did not arrive.
            m_linesWhenLeft =
                std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(m_linesWhenLeft) +
                                                static_cast<std::ptrdiff_t>(edit.insertedBreaks) -
                                                static_cast<std::ptrdiff_t>(edit.removedBreaks));
            // The bottom rows stay where they were computed when the edit lies above them.
            const bool bottomUntouched = m_bottomRevision + 1 == m_text.revision() &&
                                         m_bottomTop.line > edit.line + edit.removedBreaks;
            if (bottomUntouched) {
                m_bottomTop.line = m_bottomTop.line - edit.removedBreaks + edit.insertedBreaks;
                m_bottomRevision = m_text.revision();
            } else {
                m_bottomRevision = ~std::uint64_t{0};
            }
            m_syncedRevision = ~std::uint64_t{0};
        } else {
            invalidateLayouts();
            m_linesWhenLeft = m_text.lineCount();
        }
        m_cursor.clampToText();
        if (m_top.line >= m_text.lineCount())
            m_top = {m_text.lineCount() - 1, 0, 0};
        m_top.piece = std::min(m_top.piece, m_layouts.pieceCount(m_top.line) - 1);
    }
    if (m_text.revision() == m_syncedRevision)
        return;
    m_syncedRevision = m_text.revision();
    const RowPos bottom = bottomTop();
    if (m_followBottom || m_top > bottom)
        m_top = bottom;
    m_top.row = std::min(m_top.row, pieceAt(m_top).rowCount() - 1);
    updateScrollBar();
    updateArrivals();
}

void LogTextView::invalidateLayouts() {
    m_layouts.clear();
    m_bottomRevision = ~std::uint64_t{0};
    m_syncedRevision = ~std::uint64_t{0};
}

qreal LogTextView::layoutWidth() const {
    return std::max<qreal>(1, viewport()->width() - 2 * kMargin);
}

// Pieces used in the last two frames stay laid out; everything else goes, so paging through a million
// lines keeps only a screenful. Frames end without a paint too: a hidden or minimised window still
// lays out the lines that arrive at the end.
void LogTextView::finishFrame() {
    m_layouts.finishFrame();
    if (isVisible() && !m_refineTimer.isActive() && m_layouts.hasCutsToRefine())
        m_refineTimer.start(0, this);
    // After the frame, in a turn of its own: the region changes with what the frame shows.
    if (m_reportTextRegion && !m_textRegionTimer.isActive())
        m_textRegionTimer.start(0, this);
}

QRegion LogTextView::textRegion() const {
    // A click a pixel beside a letter is still on it, and letters may reach a little past their advance.
    constexpr int kSlack = 2;
    QRegion region;
    const qreal height = viewport()->height();
    RowPos pos = m_top;
    qreal y = 0;
    while (y < height) {
        const Piece& piece = pieceAt(pos);
        const qreal rowPixels = rowHeight(pos);
        if (pos.row < piece.layout.lineCount()) {
            const QTextLine row = piece.layout.lineAt(pos.row);
            if (row.naturalTextWidth() > 0)
                region += QRectF(kMargin + row.x(), y, row.naturalTextWidth(), rowPixels)
                              .toAlignedRect()
                              .adjusted(-kSlack, 0, kSlack, 0);
        }
        y += rowPixels;
        const RowPos next = advanceRows(pos, 1);
        if (next == pos)
            break;
        pos = next;
    }
    return region & viewport()->rect();
}

void LogTextView::setTextRegionReported(bool reported) {
    m_reportTextRegion = reported;
    m_reportedTextRegion = QRegion();
    if (reported)
        m_textRegionTimer.start(0, this);
    else
        m_textRegionTimer.stop();
}

// Cuts the long lines on screen where their rows start, a slice of an event-loop turn at a time, so
// that they end up wrapping as if whole; the row that holds the text at the top of the view stays there.
// While messages arrive, a slice a frame only: they go first.
void LogTextView::refineCuts() {
    if (!isVisible() || !m_layouts.hasCutsToRefine()) {
        m_refineTimer.stop();
        return;
    }
    const bool quiet = m_text.revision() == m_refinedRevision;
    m_refinedRevision = m_text.revision();
    m_refineTimer.start(quiet ? 0 : kFrameMs, this);
    syncWithText();
    const std::size_t top = rowStart(m_top);
    const RowPos below = advanceRows(m_top, visibleRows() + 1);
    const std::size_t bottom = below == lastRow() ? m_text.size() : rowStart(below);
    const LineLayoutCache::Range changed =
        m_layouts.refineCuts(std::chrono::steady_clock::now() + kRefineSlice);
    if (changed.end == 0)
        return;
    // Piece numbers changed, rows on screen only when the new cuts are there.
    m_bottomRevision = ~std::uint64_t{0};
    m_syncedRevision = ~std::uint64_t{0};
    if (!m_followBottom)
        m_top = rowOfPosition(top);
    syncWithText();
    if (changed.start <= bottom && changed.end >= top)
        viewport()->update();
}

qreal LogTextView::rowHeight(RowPos pos) const {
    const Piece& piece = pieceAt(pos);
    if (pos.row >= piece.layout.lineCount())
        return m_layouts.emptyRowHeight();
    return piece.layout.lineAt(pos.row).height();
}

std::size_t LogTextView::rowStart(RowPos pos) const {
    const Piece& piece = pieceAt(pos);
    if (pos.row >= piece.layout.lineCount())
        return piece.start;
    return piece.position(piece.layout.lineAt(pos.row).textStart());
}

LogTextView::RowPos LogTextView::lastRow() const {
    const std::size_t line = m_text.lineCount() - 1;
    const std::size_t piece = m_layouts.pieceCount(line) - 1;
    return {line, piece, m_layouts.piece(line, piece).rowCount() - 1};
}

LogTextView::RowPos LogTextView::advanceRows(RowPos pos, long rows) const {
    while (rows > 0) {
        const int count = pieceAt(pos).rowCount();
        if (pos.row + rows < count) {
            pos.row += static_cast<int>(rows);
            break;
        }
        if (pos.piece + 1 < m_layouts.pieceCount(pos.line)) {
            ++pos.piece;
        } else if (pos.line + 1 < m_text.lineCount()) {
            ++pos.line;
            pos.piece = 0;
        } else {
            pos.row = count - 1;
            break;
        }
        rows -= count - pos.row;
        pos.row = 0;
    }
    while (rows < 0) {
        if (pos.row + rows >= 0) {
            pos.row += static_cast<int>(rows);
            break;
        }
        if (pos.piece > 0) {
            --pos.piece;
        } else if (pos.line > 0) {
            --pos.line;
            pos.piece = m_layouts.pieceCount(pos.line) - 1;
        } else {
            pos.row = 0;
            break;
        }
        rows += pos.row + 1;
        pos.row = pieceAt(pos).rowCount() - 1;
    }
    return pos;
}

// The highest top row that still shows the given row at the bottom of the viewport.
LogTextView::RowPos LogTextView::topForBottomRow(RowPos bottom) const {
    const qreal available = viewport()->height();
    RowPos top = bottom;
    qreal used = rowHeight(top);
    while (top.line > 0 || top.piece > 0 || top.row > 0) {
        const RowPos above = advanceRows(top, -1);
        used += rowHeight(above);
        if (used > available)
            break;
        top = above;
    }
    return top;
}

// The top row that puts the given row in the middle of the viewport, or as near as the text's start
// allows.
LogTextView::RowPos LogTextView::topForMiddleRow(RowPos row) const {
    const qreal above = (viewport()->height() - rowHeight(row)) / 2;
    RowPos top = row;
    qreal used = 0;
    while (top.line > 0 || top.piece > 0 || top.row > 0) {
        const RowPos up = advanceRows(top, -1);
        used += rowHeight(up);
        if (used > above)
            break;
        top = up;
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
    m_top.row = std::clamp(m_top.row, 0, pieceAt(m_top).rowCount() - 1);
    if (byUser) {
        const bool follow = m_top == bottom;
        if (m_followBottom && !follow)
            m_linesWhenLeft = m_text.lineCount();
        m_followBottom = follow;
    }
    updateScrollBar();
    updateArrivals();
    viewport()->update();
}

std::size_t LogTextView::linesBelow() const {
    const std::size_t lines = m_text.lineCount();
    return m_followBottom || lines < m_linesWhenLeft ? 0 : lines - m_linesWhenLeft;
}

void LogTextView::setArrivalIndicatorEnabled(bool enabled) {
    m_arrivalsEnabled = enabled;
    updateArrivals();
}

// The corner that says how many lines arrived below while the user reads further up; a click on it (or
// End) goes down to them and follows again.
void LogTextView::updateArrivals() {
    const std::size_t below = linesBelow();
    const bool show = m_arrivalsEnabled && below > 0;
    if (show && below != m_arrivalsShown) {
        m_arrivalsShown = below;
        m_arrivals->setText(
            tr("↓ %n новых строк", nullptr, static_cast<int>(std::min<std::size_t>(below, INT_MAX))));
        placeArrivals();
    }
    m_arrivals->setVisible(show);
}

void LogTextView::placeArrivals() {
    m_arrivals->adjustSize();
    constexpr int kInset = 6;
    m_arrivals->move(viewport()->width() - m_arrivals->width() - kInset,
                     viewport()->height() - m_arrivals->height() - kInset);
}

void LogTextView::scrollRows(long rows) {
    setTop(advanceRows(m_top, rows), true);
}

// The scroll bar counts bytes (shifted to fit an int): a line of 64 MiB is then as long on the bar as
// it is in the text, and the range needs no height of any line that is not on screen.
void LogTextView::updateScrollBar() {
    QScrollBar *bar = verticalScrollBar();
    m_scrollShift = 0;
    while ((m_text.size() >> m_scrollShift) > static_cast<std::size_t>(INT_MAX / 2))
        ++m_scrollShift;
    const auto toValue = [this](std::size_t pos) { return static_cast<int>(pos >> m_scrollShift); };
    const std::size_t top = rowStart(m_top);
    const std::size_t pageEnd = rowStart(advanceRows(m_top, std::max(1, visibleRows())));
    m_settingScrollBar = true;
    bar->setRange(0, toValue(rowStart(bottomTop())));
    bar->setPageStep(std::max(1, toValue(pageEnd) - toValue(top)));
    bar->setValue(toValue(top));
    m_settingScrollBar = false;
}

void LogTextView::scrollContentsBy(int, int) {
    if (m_settingScrollBar)
        return;
    QScrollBar *bar = verticalScrollBar();
    if (bar->value() >= bar->maximum())
        return setTop(bottomTop(), true);
    const std::size_t pos = static_cast<std::size_t>(bar->value()) << m_scrollShift;
    setTop(rowOfPosition(m_text.charStart(pos)), true);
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

LogTextView::RowPos LogTextView::rowOfPosition(std::size_t pos) const {
    const std::size_t line = m_text.lineOf(pos);
    const std::size_t index = m_layouts.pieceOf(line, pos);
    const Piece& piece = m_layouts.piece(line, index);
    const QTextLine row = piece.layout.lineForTextPosition(piece.textIndex(pos));
    return {line, index, row.isValid() ? row.lineNumber() : 0};
}

std::size_t LogTextView::positionInRow(RowPos pos, qreal x, QTextLine::CursorPosition mode) const {
    const Piece& piece = pieceAt(pos);
    if (pos.row >= piece.layout.lineCount())
        return piece.start;
    const QTextLine row = piece.layout.lineAt(pos.row);
    int index = std::clamp(row.xToCursor(x - kMargin, mode), 0, static_cast<int>(piece.text.size()));
    // The end of a piece's last row is the next piece's start, on the row below: stay on this row.
    if (index == piece.text.size() && piece.end < m_text.lineEnd(pos.line) && index > row.textStart())
        --index;
    return m_text.charStart(piece.position(index));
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
    const RowPos caret = rowOfPosition(m_cursor.position());
    const Piece& piece = pieceAt(caret);
    const int index = piece.textIndex(m_cursor.position());
    const QTextLine row = piece.layout.lineForTextPosition(index);
    return kMargin + (row.isValid() ? row.cursorToX(index) : 0);
}

// In viewport coordinates; empty when the caret is off screen.
QRect LogTextView::cursorRect() const {
    const RowPos caret = rowOfPosition(m_cursor.position());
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
    const std::size_t selStart = m_cursor.selectionStart();
    const std::size_t selEnd = m_cursor.selectionEnd();
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(palette().brush(QPalette::Highlight));
    selectedFormat.setForeground(palette().brush(QPalette::HighlightedText));
    QTextCharFormat matchFormat;
    matchFormat.setBackground(QColor(255, 225, 80));
    matchFormat.setForeground(QColor(Qt::black));
    // Escapes sit on a tint of the text's colour, apart from text that reads the same; in the overlay,
    // whose base is transparent, that is a faint box of the text's colour too.
    QTextCharFormat escapeFormat;
    QColor escapeTint = palette().color(QPalette::Text);
    escapeTint.setAlphaF(0.15f);
    escapeFormat.setBackground(escapeTint);
    std::vector<std::pair<std::size_t, std::size_t>> highlights;
    if (m_highlighter && m_highlightFrameStarts)
        m_highlightFrameStarts();
    std::vector<ColourRange> colours;
    // What a piece draws stays on its rows: a font stacks combining marks above or below their letter
    // as far as they go, over other lines. Accents over capitals (Vietnamese) and some fallback fonts'
    // glyphs reach a little past a row, as in any editor, so a piece may draw into the descent of the
    // row above, where only descenders are, and into the room above the capitals of the row below.
    const QFontMetricsF metrics(font());
    const qreal overAbove = metrics.descent();
    const qreal overBelow = std::max<qreal>(0, metrics.ascent() - metrics.capHeight());
    const bool drawCaret = hasFocus() && m_cursorShown;
    const RowPos caret = drawCaret ? rowOfPosition(m_cursor.position()) : RowPos{};

    RowPos pos{m_top.line, m_top.piece, 0};
    qreal y = -pieceAt(m_top).layout.lineAt(m_top.row).y();
    while (y < height) {
        Piece& piece = pieceAt(pos);
        QList<QTextLayout::FormatRange> formats;
        const auto addFormat = [&](const QTextCharFormat& format) {
            for (const auto& [first, last] : highlights) {
                const int from = piece.textIndex(std::max(first, piece.start));
                const int to = piece.textIndex(std::min(last, piece.end));
                if (to > from)
                    formats.append({from, to - from, format});
            }
        };
        for (const auto& [from, to] : piece.escapes)
            formats.append({from, to - from, escapeFormat});
        if (m_colourMarker) {
            colours.clear();
            m_colourMarker(piece.start, piece.end, colours);
            for (const ColourRange& range : colours) {
                const int from = piece.textIndex(std::max(range.first, piece.start));
                const int to = piece.textIndex(std::min(range.last, piece.end));
                if (to <= from)
                    continue;
                QTextCharFormat format;
                if (range.foreground.isValid())
                    format.setForeground(range.foreground);
                if (range.background.isValid())
                    format.setBackground(range.background);
                formats.append({from, to - from, format});
            }
        }
        if (m_highlighter) {
            highlights.clear();
            m_highlighter(piece.start, piece.end, highlights);
            addFormat(matchFormat);
        }
        if (selStart < selEnd && selStart <= piece.end && selEnd > piece.start) {
            const int from = piece.textIndex(selStart);
            const int to = piece.textIndex(selEnd);
            if (to > from)
                formats.append({from, to - from, selectedFormat});
        }
        const QPointF origin(kMargin, y);
        painter.setClipRect(
            QRectF(0, y - overAbove, viewport()->width(), piece.height + overAbove + overBelow)
                .toAlignedRect());
        piece.layout.draw(&painter, origin, formats);
        if (drawCaret && caret.line == pos.line && caret.piece == pos.piece)
            piece.layout.drawCursor(&painter, origin, piece.textIndex(m_cursor.position()), 1);
        y += piece.height;
        const RowPos next = advanceRows({pos.line, pos.piece, piece.rowCount() - 1}, 1);
        if (next.line == pos.line && next.piece == pos.piece)
            break;
        pos = next;
    }
    finishFrame();
}

void LogTextView::timerEvent(QTimerEvent *event) {
    if (event->timerId() == m_frameTimer.timerId()) {
        m_frameTimer.stop();
        m_lastFrame.start();
        syncWithText();
        finishFrame();
        viewport()->update();
    } else if (event->timerId() == m_refineTimer.timerId()) {
        refineCuts();
    } else if (event->timerId() == m_textRegionTimer.timerId()) {
        m_textRegionTimer.stop();
        syncWithText();
        if (QRegion region = textRegion(); region != m_reportedTextRegion) {
            m_reportedTextRegion = region;
            emit textRegionChanged(region);
        }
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
        m_cursor.setPosition(positionAt(m_lastMousePos), true);
        cursorMoved();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void LogTextView::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    placeArrivals();
    const std::size_t top = rowStart(m_top);
    m_layouts.setWidth(layoutWidth());
    relayOut(top);
}

void LogTextView::changeEvent(QEvent *event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        const std::size_t top = rowStart(m_top);
        m_layouts.setFont(textFont());
        relayOut(top);
        viewport()->update();
    }
}

// The layouts were made for another width or font: rows and pieces change, and the row holding the text
// that was at the top goes to the top, unless the view follows the end.
void LogTextView::relayOut(std::size_t topPosition) {
    invalidateLayouts();
    if (!m_followBottom)
        m_top = rowOfPosition(topPosition);
    syncWithText();
}

void LogTextView::setFramed(bool framed) {
    setFrameStyle(framed ? (QFrame::StyledPanel | QFrame::Sunken) : QFrame::NoFrame);
}

bool LogTextView::isFramed() const {
    return frameShape() != QFrame::NoFrame;
}

QString LogTextView::displayText(std::size_t line) const {
    QString text;
    for (std::size_t piece = 0, count = m_layouts.pieceCount(line); piece < count; ++piece)
        text += m_layouts.piece(line, piece).text;
    return text;
}

// ---- caret and selection ------------------------------------------------------------------------

void LogTextView::setCursorPosition(std::size_t pos, bool keepAnchor) {
    syncWithText();
    m_cursor.setPosition(pos, keepAnchor);
    cursorMoved();
}

// After every command that moves the caret: into view, blinking anew, painted.
void LogTextView::cursorMoved(bool keepGoalX) {
    if (!keepGoalX)
        m_goalX = -1;
    ensureCursorVisible();
    restartBlink();
    viewport()->update();
}

void LogTextView::ensureCursorVisible() {
    const RowPos caret = rowOfPosition(m_cursor.position());
    RowPos top = m_top;
    if (caret < top)
        top = caret;
    else
        top = std::max(top, topForBottomRow(caret));
    if (top != m_top)
        setTop(top, true);
}

void LogTextView::selectCentred(std::size_t anchor, std::size_t position) {
    syncWithText();
    m_cursor.setPosition(anchor);
    m_cursor.setPosition(position, true);
    m_goalX = -1;
    const std::size_t start = std::min(m_cursor.anchor(), m_cursor.position());
    const std::size_t end = std::max(m_cursor.anchor(), m_cursor.position());
    const RowPos first = rowOfPosition(start);
    const RowPos last = end > start ? rowOfPosition(m_text.charStart(end - 1)) : first;
    // Well inside: a few rows clear of either edge, so that what comes before and after it can be read
    // without scrolling; a selection already there stays put, as the next match on the same screen does.
    const int rows = visibleRows();
    const int margin = std::min(kRevealMargin, std::max(0, (rows - 1) / 4));
    const bool inside = rows > 0 && advanceRows(m_top, margin) <= first &&
                        last <= advanceRows(m_top, std::max(0, rows - 1 - margin));
    if (!inside)
        setTop(topForMiddleRow(first), true);
    restartBlink();
    viewport()->update();
}

std::size_t LogTextView::lastVisibleLine() const {
    return advanceRows(m_top, std::max(0, visibleRows() - 1)).line;
}

void LogTextView::selectAll() {
    syncWithText();
    m_cursor.selectAll();
    restartBlink();
    viewport()->update();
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
    const RowPos from = rowOfPosition(m_cursor.position());
    const RowPos to = advanceRows(from, rows);
    std::size_t pos = positionInRow(to, m_goalX);
    if (to == from) // already on the first or last row: go to its start or end
        pos = rows < 0 ? 0 : m_text.size();
    m_cursor.setPosition(pos, keepAnchor);
    cursorMoved(true);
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
    m_cursor.setPosition(pos, keepAnchor);
    cursorMoved(true);
}

// Home and End work on the wrapped row the caret is on.
void LogTextView::moveToRowEdge(bool end, bool keepAnchor) {
    const RowPos row = rowOfPosition(m_cursor.position());
    const Piece& piece = pieceAt(row);
    const QTextLine textRow = piece.layout.lineAt(row.row);
    int index = textRow.textStart();
    if (end) {
        index += textRow.textLength();
        // The end of a wrapped row (or of a piece before another) is the start of the next row; stay
        // before the wrap.
        const bool wraps = row.row + 1 < piece.layout.lineCount() || piece.end < m_text.lineEnd(row.line);
        if (wraps && index > textRow.textStart())
            --index;
    }
    m_cursor.setPosition(piece.position(index), keepAnchor);
    cursorMoved();
}

// ---- editing ------------------------------------------------------------------------------------

void LogTextView::insertBytes(std::string_view bytes) {
    if (m_readOnly)
        return;
    syncWithText();
    m_cursor.insert(bytes);
    syncWithText();
    cursorMoved();
}

void LogTextView::copy() const {
    if (!hasSelection())
        return;
    // One copy of the bytes; the text for other programs is decoded from it when asked for.
    const std::size_t from = m_cursor.selectionStart();
    QByteArray bytes(static_cast<qsizetype>(m_cursor.selectionEnd() - from), Qt::Uninitialized);
    m_text.copyTo(from, static_cast<std::size_t>(bytes.size()), bytes.data());
    QGuiApplication::clipboard()->setMimeData(new LogMimeData(std::move(bytes)));
}

void LogTextView::cut() {
    if (!hasSelection() || m_readOnly)
        return;
    copy();
    insertBytes({});
}

void LogTextView::paste() {
    if (m_readOnly)
        return;
    const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
    if (!mime)
        return;
    syncWithText();
    insertMimeData(*mime);
}

void LogTextView::insertMimeData(const QMimeData& mime) {
    if (mime.hasFormat(QString::fromLatin1(kBytesMimeType)))
        m_cursor.insert(viewOf(mime.data(QString::fromLatin1(kBytesMimeType))));
    else if (mime.hasText())
        m_cursor.insertText(viewOf(mime.text().toUtf8()));
    else
        return;
    syncWithText();
    cursorMoved();
}

// The selection the user made becomes the primary selection, which a middle click pastes, here or in
// any other program; a selection made by the program (a match found) does not.
void LogTextView::publishSelection() {
    if (!hasSelection())
        return;
    const std::size_t from = m_cursor.selectionStart();
    const std::size_t to = m_cursor.selectionEnd();
    if (to - from > kEagerSelectionBytes) {
        setPrimarySelection(new LogMimeData(*this, from, to));
        return;
    }
    QByteArray bytes(static_cast<qsizetype>(to - from), Qt::Uninitialized);
    m_text.copyTo(from, to - from, bytes.data());
    setPrimarySelection(new LogMimeData(std::move(bytes)));
}

void LogTextView::setSelectionClipboardForTest(SelectionClipboard *clipboard) {
    g_selectionClipboardForTest = clipboard;
}

// ---- input --------------------------------------------------------------------------------------

void LogTextView::run(Command command, bool select) {
    switch (command) {
    case Command::NextChar:
    case Command::PreviousChar:
        m_cursor.moveChar(command == Command::NextChar, select);
        return cursorMoved();
    case Command::NextWord:
    case Command::PreviousWord:
        m_cursor.moveWord(command == Command::NextWord, select);
        return cursorMoved();
    case Command::NextRow:
    case Command::PreviousRow:
        return moveVertically(command == Command::NextRow ? 1 : -1, select);
    case Command::NextPage:
    case Command::PreviousPage:
        return movePage(command == Command::NextPage ? 1 : -1, select);
    case Command::RowStart:
    case Command::RowEnd:
        return moveToRowEdge(command == Command::RowEnd, select);
    case Command::DocumentStart:
        m_cursor.moveToStart(select);
        return cursorMoved();
    case Command::DocumentEnd:
        m_cursor.moveToEnd(select);
        return cursorMoved();
    case Command::SelectAll:
        return selectAll();
    case Command::Copy:
        return copy();
    case Command::Cut:
        return cut();
    case Command::Paste:
        return paste();
    case Command::DeleteNext:
    case Command::DeletePrevious:
    case Command::DeleteNextWord:
    case Command::DeletePreviousWord:
        if (m_readOnly)
            return;
        m_cursor.deleteChar(command == Command::DeleteNext || command == Command::DeleteNextWord,
                            command == Command::DeleteNextWord || command == Command::DeletePreviousWord);
        syncWithText();
        return cursorMoved();
    case Command::NewLine:
        return insertBytes("\r\n");
    case Command::Undo:
    case Command::Redo:
        if (m_readOnly || !(command == Command::Undo ? m_cursor.undo() : m_cursor.redo()))
            return;
        syncWithText();
        return cursorMoved();
    case Command::ZoomIn:
        return setZoom(m_zoom + 1);
    case Command::ZoomOut:
        return setZoom(m_zoom - 1);
    case Command::ZoomReset:
        return setZoom(0);
    case Command::Nothing:
        return;
    }
}

void LogTextView::runForUser(Command command, bool select) {
    syncWithText();
    // While lines wait below, End goes down to them as Ctrl+End does, and the view follows again.
    if (command == Command::RowEnd && !select && m_arrivalsEnabled && linesBelow() > 0)
        command = Command::DocumentEnd;
    run(command, select);
    if (select || command == Command::SelectAll)
        publishSelection();
}

// The text's font: the one set on the view, larger or smaller by the zoom; in points where the font is
// given in points, else in pixels.
QFont LogTextView::textFont() const {
    QFont zoomed = font();
    if (m_zoom != 0 && zoomed.pointSizeF() > 0)
        zoomed.setPointSizeF(zoomed.pointSizeF() + m_zoom);
    else if (m_zoom != 0)
        zoomed.setPixelSize(zoomed.pixelSize() + m_zoom);
    return zoomed;
}

void LogTextView::setZoom(int steps) {
    const int base = font().pointSizeF() > 0 ? qRound(font().pointSizeF()) : font().pixelSize();
    // Within the sizes that read; a font set outside them is left as it was set.
    steps = std::clamp(steps, std::min(0, kMinFontSize - base), std::max(0, kMaxFontSize - base));
    if (steps == m_zoom)
        return;
    m_zoom = steps;
    const std::size_t top = rowStart(m_top);
    m_layouts.setFont(textFont());
    relayOut(top);
    viewport()->update();
}

bool LogTextView::event(QEvent *event) {
    // Edit keys belong to the view while it has focus, not to shortcuts of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (bindingFor(key) || !typedText(key).isEmpty()) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void LogTextView::keyPressEvent(QKeyEvent *event) {
    syncWithText();
    if (const std::optional<KeyBinding> binding = bindingFor(event)) {
        runForUser(binding->command, binding->select);
    } else if (const QString text = typedText(event); !text.isEmpty()) {
        insertBytes(viewOf(text.toUtf8()));
    } else {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void LogTextView::inputMethodEvent(QInputMethodEvent *event) {
    if (!event->commitString().isEmpty())
        insertBytes(viewOf(event->commitString().toUtf8()));
    event->accept();
}

QVariant LogTextView::inputMethodQuery(Qt::InputMethodQuery query) const {
    const auto caretPiece = [this]() -> const Piece& { return pieceAt(rowOfPosition(m_cursor.position())); };
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return cursorRect().translated(viewport()->geometry().topLeft());
    case Qt::ImFont:
        return textFont();
    case Qt::ImHints:
        return static_cast<int>(Qt::ImhMultiLine);
    case Qt::ImSurroundingText:
        return caretPiece().text;
    case Qt::ImCursorPosition:
        return caretPiece().textIndex(m_cursor.position());
    case Qt::ImAnchorPosition: {
        const Piece& piece = caretPiece();
        const std::size_t anchor = m_cursor.anchor();
        return piece.textIndex(anchor >= piece.start && anchor <= piece.end ? anchor : m_cursor.position());
    }
    case Qt::ImCurrentSelection:
        return selectedText();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void LogTextView::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::MiddleButton) {
        event->accept(); // the release pastes
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    syncWithText();
    m_selecting = true;
    m_lastMousePos = event->position();
    m_cursor.setPosition(positionAt(event->position()), event->modifiers() & Qt::ShiftModifier);
    cursorMoved();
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
    m_cursor.setPosition(positionAt(m_lastMousePos), true);
    cursorMoved();
}

void LogTextView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        if (m_selecting)
            publishSelection();
        m_selecting = false;
        m_dragScrollTimer.stop();
    } else if (event->button() == Qt::MiddleButton && !m_readOnly) {
        // As in every text field of the desktop: the primary selection goes in where the click was.
        syncWithText();
        if (const QMimeData *mime = primarySelection()) {
            m_cursor.setPosition(positionAt(event->position()));
            insertMimeData(*mime);
        }
    }
    event->accept();
}

void LogTextView::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    syncWithText();
    const std::size_t pos = positionAt(event->position(), QTextLine::CursorOnCharacter);
    if (m_doubleClick && m_doubleClick(pos))
        return;
    m_cursor.selectWordAt(pos);
    m_goalX = -1;
    publishSelection();
    restartBlink();
    viewport()->update();
}

void LogTextView::wheelEvent(QWheelEvent *event) {
    syncWithText();
    // Whole notches scroll by the desktop's number of rows, or zoom with Ctrl held; a touchpad's small
    // steps add up.
    m_wheelRemainder += event->angleDelta().y();
    const int notches = m_wheelRemainder / QWheelEvent::DefaultDeltasPerStep;
    m_wheelRemainder -= notches * QWheelEvent::DefaultDeltasPerStep;
    if (notches != 0 && (event->modifiers() & Qt::ControlModifier))
        setZoom(m_zoom + notches);
    else if (notches != 0)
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

// ---- hooks for find and filter ------------------------------------------------------------------

void LogTextView::textReplaced() {
    // Whatever was laid out or remembered belongs to the old text.
    m_syncedEditRevision = m_text.editRevision() + 1;
    m_cursor.setPosition(0);
    m_top = {};
    m_followBottom = true;
    syncWithText();
    updateArrivals();
    viewport()->update();
}

void LogTextView::setHighlighter(Highlighter highlighter, std::function<void()> frameStarts) {
    m_highlighter = std::move(highlighter);
    m_highlightFrameStarts = std::move(frameStarts);
    viewport()->update();
}

QColor LogTextView::alertColor(const QColor& background) {
    return background.lightness() < 128 ? QColor(255, 123, 99) : QColor(192, 28, 40);
}

void LogTextView::setColourMarker(ColourMarker marker) {
    m_colourMarker = std::move(marker);
    viewport()->update();
}

std::vector<LogTextView::ColourRange> LogTextView::colourRanges(std::size_t from, std::size_t to) const {
    std::vector<ColourRange> ranges;
    if (m_colourMarker)
        m_colourMarker(from, to, ranges);
    return ranges;
}

std::size_t LogTextView::textPositionAt(QPoint viewportPos) const {
    return positionAt(viewportPos, QTextLine::CursorOnCharacter);
}

bool LogTextView::viewportEvent(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        syncWithText();
        const QString text = m_toolTipProvider ? m_toolTipProvider(textPositionAt(help->pos())) : QString();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, viewport());
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}
