#pragma once

#include "engine/log/LogDocument.h"
#include "engine/text/LogText.h"
#include "engine/text/TextCursor.h"
#include "logger/LineLayoutCache.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPointF>
#include <QRegion>
#include <QString>
#include <QTextLayout>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QMimeData;
class QToolButton;

// The log view: an editable, word-wrapped view over one byte buffer. A text document costs hundreds of
// bytes per line, lays out every line it has shown, and turns bytes that are not UTF-8 (and lone CRs)
// into something else; here the bytes stay as they arrived, only what is on screen is laid out (in
// bounded pieces, LineLayoutCache), and appends are painted at most once per frame. What keys do to the
// text is TextCursor's; this class paints, scrolls and maps input to cursor commands.
class LogTextView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // What a key does; the key table maps key sequences to these.
    enum class Command {
        NextChar,
        PreviousChar,
        NextWord,
        PreviousWord,
        NextRow,
        PreviousRow,
        NextPage,
        PreviousPage,
        RowStart,
        RowEnd,
        DocumentStart,
        DocumentEnd,
        SelectAll,
        Copy,
        Cut,
        Paste,
        DeleteNext,
        DeletePrevious,
        DeleteNextWord,
        DeletePreviousWord,
        NewLine,
        Undo,
        Redo,
        ZoomIn,
        ZoomOut,
        ZoomReset,
        Nothing
    };

    // Does what the command's key does (a menu's Copy or Select All); `select` extends the selection.
    void runForUser(Command command, bool select = false);

    // Shows the text, which stays the caller's: changes made to it behind the view's back are announced
    // with textAppended(), textReplaced() and textCleared().
    explicit LogTextView(vextrel::LogText& text, QWidget *parent = nullptr);
    ~LogTextView() override;

    const vextrel::LogText& logText() const { return m_text; }
    // For changes made here directly, call applyPendingChanges() or viewport()->update() afterwards.
    vextrel::LogText& logText() { return m_text; }

    // Brings the scroll position, the scroll bar and the caret up to date with the text now rather
    // than at the next frame.
    void applyPendingChanges();

    // Caret and selection are byte offsets on character boundaries; nothing is selected when they
    // are equal.
    std::size_t cursorPosition() const { return m_cursor.position(); }
    std::size_t anchorPosition() const { return m_cursor.anchor(); }
    void setCursorPosition(std::size_t pos, bool keepAnchor = false);
    // Selects [anchor, position) or [position, anchor), the caret at position, as a search shows what it
    // found: unless the selection is already well inside the view, it goes to the middle of the view,
    // with the lines after it in view too.
    void selectCentred(std::size_t anchor, std::size_t position);
    bool hasSelection() const { return m_cursor.hasSelection(); }
    std::string selectedBytes() const { return m_cursor.selectedBytes(); }
    // The selection as the clipboard gets it: decoded, line breaks as LF.
    QString selectedText() const;
    void selectAll();

    // Replaces the selection (or inserts at the caret) with the bytes, as typing does.
    void insertBytes(std::string_view bytes);

    void copy() const;
    void cut();
    void paste();

    // Where a selection made by the user goes for a middle click to paste: the X11 primary selection,
    // where the platform has one. Tests give one of their own, as the offscreen platform has none.
    class SelectionClipboard {
    public:
        virtual ~SelectionClipboard() = default;
        virtual void setMimeData(QMimeData *data) = 0; // takes it
        virtual const QMimeData *mimeData() const = 0;
    };
    static void setSelectionClipboardForTest(SelectionClipboard *clipboard);

    // A line as it is drawn (LineLayoutCache): UTF-8 decoded; each byte that does not decode shows as
    // U+FFFD, control characters (a lone CR among them) and line separators as escapes (\x0D, \u2028);
    // tabs stay tabs; marks past LineLayoutCache::kMarksShown in a row as their count. Lays out the
    // whole line: for short lines, with the text's edits applied (applyPendingChanges()).
    QString displayText(std::size_t line) const;

    // How many steps (a point each) the text is drawn larger than the view's font, or smaller when
    // negative: Ctrl with the wheel, +, - and 0. For this session only; font() stays as it was set.
    int zoom() const { return m_zoom; }
    // The font the text is drawn in: font() after the zoom.
    QFont textFont() const;

    // Where text is drawn in the viewport now: the rows' text, line by line (a see-through window takes
    // clicks there only). While reported, textRegionChanged() follows each frame that changes it.
    QRegion textRegion() const;
    void setTextRegionReported(bool reported);

    // The single border of the view, on by default.
    void setFramed(bool framed);
    bool isFramed() const;

    std::size_t firstVisibleLine() const { return m_top.line; }
    // The line of the last row that is in view whole.
    std::size_t lastVisibleLine() const;
    // True while the view shows the end of the text and keeps showing it as lines arrive.
    bool isFollowingBottom() const { return m_followBottom; }
    // How many lines arrived below since the view stopped following (0 while it follows). A corner of
    // the view says so, unless disabled (over the desktop); a click on it, End or Ctrl+End go down.
    std::size_t linesBelow() const;
    void setArrivalIndicatorEnabled(bool enabled);

    // How many pieces of lines are laid out now: those on screen and at the end of the text, never the
    // whole log.
    std::size_t laidOutLineCount() const { return m_layouts.size(); }
    // Where the view cuts long lines into pieces, for the font and width it has now.
    const LineLayoutCache& layouts() const { return m_layouts; }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // ---- hooks for find and filter ----
    // Bytes were appended to logText() directly: shown at the next frame.
    void textAppended() { scheduleFrame(); }
    // logText() was exchanged for another text: everything laid out goes, the view shows the end.
    void textReplaced();
    // logText() was emptied: the caret goes to its start and the view follows the end again.
    void textCleared();
    // Where the user's edits go to be undone (Ctrl+Z) and redone (Ctrl+Shift+Z, Ctrl+Y); without one
    // those keys do nothing.
    void setEditHistory(vextrel::EditHistory *history) { m_cursor.setHistory(history); }
    // Read-only: keys, paste and input methods no longer change the text; moving and copying still work.
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }
    bool isReadOnly() const { return m_readOnly; }
    // Byte ranges [first, second) to highlight within [from, to) of the text (matches of a search).
    // frameStarts is called before each frame asks for them, so that the highlighter can bound what
    // one frame costs it.
    using Highlighter = std::function<void(std::size_t from, std::size_t to,
                                           std::vector<std::pair<std::size_t, std::size_t>>& ranges)>;
    void setHighlighter(Highlighter highlighter, std::function<void()> frameStarts = {});
    // A byte range [first, last) drawn in a colour of its own: an entry by its level, a sender's colour
    // escapes, a highlight rule of the user's. An invalid colour leaves that part as it is.
    struct ColourRange {
        std::size_t first;
        std::size_t last;
        QColor foreground;
        QColor background = {};
    };
    // The colour ranges within [from, to), in the order they are drawn, each over those before it;
    // matches and the selection are drawn over them all.
    using ColourMarker =
        std::function<void(std::size_t from, std::size_t to, std::vector<ColourRange>& ranges)>;
    void setColourMarker(ColourMarker marker);
    // What the marker gives for [from, to): the ranges the view draws there.
    std::vector<ColourRange> colourRanges(std::size_t from, std::size_t to) const;
    // The alert colour on a background: a red that stands out from the text on a light one as on a dark one.
    static QColor alertColor(const QColor& background);
    // The tooltip for the character at a text position; empty for none.
    // Asked first on a double click, with the text position under it; true when it handled the click,
    // which then selects no word.
    void setDoubleClickHandler(std::function<bool(std::size_t pos)> handler) {
        m_doubleClick = std::move(handler);
    }
    void setToolTipProvider(std::function<QString(std::size_t pos)> provider) {
        m_toolTipProvider = std::move(provider);
    }
    // The text position under a point of the viewport.
    std::size_t textPositionAt(QPoint viewportPos) const;

    // The raw bytes go to the clipboard under this type too, so that cut and paste inside the log keeps
    // bytes that are not UTF-8.
    static const char *const kBytesMimeType;

signals:
    void textRegionChanged(const QRegion& region);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    // A visual row: the row-th wrapped row of a piece of a text line.
    struct RowPos {
        std::size_t line = 0;
        std::size_t piece = 0;
        int row = 0;
        auto operator<=>(const RowPos&) const = default;
    };
    using Piece = LineLayoutCache::Piece;

    Piece& pieceAt(RowPos pos) const { return m_layouts.piece(pos.line, pos.piece); }
    qreal rowHeight(RowPos pos) const;
    std::size_t rowStart(RowPos pos) const;
    RowPos lastRow() const;
    RowPos advanceRows(RowPos pos, long rows) const;
    RowPos topForBottomRow(RowPos bottom) const;
    RowPos bottomTop() const;
    RowPos topForMiddleRow(RowPos row) const;
    RowPos rowOfPosition(std::size_t pos) const;
    std::size_t positionAt(QPointF point,
                           QTextLine::CursorPosition mode = QTextLine::CursorBetweenCharacters) const;
    std::size_t positionInRow(RowPos row, qreal x,
                              QTextLine::CursorPosition mode = QTextLine::CursorBetweenCharacters) const;
    qreal cursorX() const;
    QRect cursorRect() const;
    int visibleRows() const;

    void run(Command command, bool select);
    void syncWithText();
    void setTop(RowPos top, bool byUser);
    void scrollRows(long rows);
    void updateScrollBar();
    void scheduleFrame();
    void invalidateLayouts();
    void relayOut(std::size_t topPosition);
    void finishFrame();
    void refineCuts();
    void ensureCursorVisible();
    void cursorMoved(bool keepGoalX = false);
    void moveVertically(long rows, bool keepAnchor);
    void movePage(int direction, bool keepAnchor);
    void moveToRowEdge(bool end, bool keepAnchor);
    void restartBlink();
    void stopBlink();
    void insertMimeData(const QMimeData& mime);
    void setZoom(int steps);
    void updateArrivals();
    void placeArrivals();
    void publishSelection();
    qreal layoutWidth() const;

    vextrel::LogText& m_text;
    std::function<bool(std::size_t pos)> m_doubleClick;
    vextrel::TextCursor m_cursor;
    mutable LineLayoutCache m_layouts;
    qreal m_goalX = -1;
    RowPos m_top;
    bool m_followBottom = true;
    bool m_settingScrollBar = false;
    bool m_cursorShown = true;
    bool m_selecting = false;
    QPointF m_lastMousePos;
    int m_wheelRemainder = 0;
    int m_zoom = 0;
    std::size_t m_linesWhenLeft = 0; // the text's lines when the view last stopped following
    QToolButton *m_arrivals = nullptr;
    bool m_arrivalsEnabled = true;
    std::size_t m_arrivalsShown = 0; // the count its text says
    int m_scrollShift = 0;           // scroll bar values are byte offsets shifted right by this

    std::uint64_t m_syncedRevision = ~std::uint64_t{0};
    std::uint64_t m_syncedEditRevision = 0;
    mutable std::uint64_t m_bottomRevision = ~std::uint64_t{0};
    mutable RowPos m_bottomTop;

    bool m_readOnly = false;
    Highlighter m_highlighter;
    std::function<void()> m_highlightFrameStarts;
    ColourMarker m_colourMarker;
    std::function<QString(std::size_t)> m_toolTipProvider;

    QBasicTimer m_frameTimer;
    QElapsedTimer m_lastFrame; // since the last frame's paint was asked for
    QBasicTimer m_blinkTimer;
    QBasicTimer m_dragScrollTimer;
    QBasicTimer m_textRegionTimer;
    bool m_reportTextRegion = false;
    QRegion m_reportedTextRegion;
    QBasicTimer m_refineTimer;           // while long lines on screen are being cut where their rows start
    std::uint64_t m_refinedRevision = 0; // of the text at the last turn of that
};

// Keeps a view in step with the document whose shown text it draws, from construction to destruction.
class ViewFollowsDocument final : public vextrel::LogDocument::Observer {
public:
    ViewFollowsDocument(vextrel::LogDocument& document, LogTextView& view)
        : m_document(document), m_view(view) {
        m_document.addObserver(*this);
    }
    ~ViewFollowsDocument() { m_document.removeObserver(*this); }
    ViewFollowsDocument(const ViewFollowsDocument&) = delete;
    ViewFollowsDocument& operator=(const ViewFollowsDocument&) = delete;

    void textAppended() override { m_view.textAppended(); }
    void textReplaced() override { m_view.textReplaced(); }
    void textCleared() override { m_view.textCleared(); }

private:
    vextrel::LogDocument& m_document;
    LogTextView& m_view;
};
