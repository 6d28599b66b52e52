#include "logger/LogTextView.h"
#include "engine/text/DisplayDecoder.h"
#include "logger/LineLayoutCache.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/ShownLog.h"
#include "tests/support/PaintCounter.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QImage>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPainter>
#include <QRawFont>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <QTranslator>

#include <memory>
#include <string>

using vextrel::test::PaintCounter;
using vextrel_test::MarkingTranslator;

namespace {

std::string bytesOf(const QByteArray& array) {
    return std::string(array.constData(), static_cast<std::size_t>(array.size()));
}

QByteArray arrayOf(std::string_view bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// At least `bytes` hex digits in a row, with no space: a hex dump on one line.
QByteArray unbrokenHex(int bytes) {
    QByteArray hex;
    for (int i = 0; hex.size() < bytes; ++i)
        hex += QByteArray::number(i * 2654435761u % 65536, 16);
    return hex;
}

// Cuts the line where its rows start as the view does, with turns of the event loop to spare: each turn
// cuts some.
void cutWhole(LineLayoutCache& cache, std::size_t line) {
    cache.pieceCount(line);
    while (cache.hasCutsToRefine())
        QVERIFY(cache.refineCuts(std::chrono::steady_clock::now() + std::chrono::seconds(10)).end > 0);
}

// Types the text a character at a time, as a keyboard layout would deliver it (keyClicks takes Latin-1
// only).
void typeText(QWidget *widget, const QString& text) {
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// The primary selection, for a platform that has none (offscreen): the view publishes there while it lives.
class StandInSelection : public LogTextView::SelectionClipboard {
public:
    StandInSelection() { LogTextView::setSelectionClipboardForTest(this); }
    ~StandInSelection() override { LogTextView::setSelectionClipboardForTest(nullptr); }
    StandInSelection(const StandInSelection&) = delete;
    StandInSelection& operator=(const StandInSelection&) = delete;

    void setMimeData(QMimeData *data) override { m_data.reset(data); }
    const QMimeData *mimeData() const override { return m_data.get(); }
    // What another program pasting as text gets; null when nothing was selected.
    QString text() const { return m_data ? m_data->text() : QString(); }

private:
    std::unique_ptr<QMimeData> m_data;
};

} // namespace

class LogTextViewTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<vextrel::test::ShownLog> m_view;

    vextrel::test::ShownLog& makeView(std::string_view text, QSize size = QSize(400, 200)) {
        m_view = std::make_unique<vextrel::test::ShownLog>(text);
        QFont font(QStringLiteral("Courier New"), 10, QFont::Bold);
        font.setStyleHint(QFont::Monospace);
        m_view->setFont(font);
        m_view->resize(size);
        m_view->show();
        m_view->setFocus();
        m_view->applyPendingChanges();
        return *m_view;
    }

    // The viewport point in the middle of the character at the given column of the first visible row.
    QPoint pointAtColumn(const LogTextView& view, const QString& row, int column) const {
        const QFontMetricsF metrics(view.font());
        const qreal x =
            2 + metrics.horizontalAdvance(row.left(column)) + metrics.horizontalAdvance(row.at(column)) / 2;
        return QPointF(x, metrics.height() / 2).toPoint();
    }

    // A viewport point just right of the caret place before the given column of the first row.
    QPoint pointAtBoundary(const LogTextView& view, const QString& row, int column) const {
        const QFontMetricsF metrics(view.font());
        return QPointF(2 + metrics.horizontalAdvance(row.left(column)) + 1, metrics.height() / 2).toPoint();
    }

    // A view of 300 lines, two pages up from its end.
    vextrel::test::ShownLog& makeScrolledUp() {
        auto& view = makeView("Debug  message information:\r\n", QSize(300, 150));
        for (int i = 1; i <= 300; ++i)
            view.append("line " + std::to_string(i));
        view.applyPendingChanges();
        QTest::keyClick(&view, Qt::Key_PageUp);
        QTest::keyClick(&view, Qt::Key_PageUp);
        return view;
    }

private slots:
    void cleanup() { m_view.reset(); }

    void keepsEveryByteWhileShowingReplacements_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("shown");
        QTest::newRow("utf-8") << QByteArray("\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80")
                               << QStringLiteral("При € \U0001F600");
        QTest::newRow("cp1251") << QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2")
                                << QString(6, QChar::ReplacementCharacter);
        QTest::newRow("lone 0x80") << QByteArray("a\x80z") << QStringLiteral("a\uFFFDz");
        QTest::newRow("lone CR") << QByteArray("a\rb") << QStringLiteral("a\\x0Db");
        QTest::newRow("CR before CR LF") << QByteArray("a\r") << QStringLiteral("a\\x0D");
        QTest::newRow("truncated sequence") << QByteArray("\xE2\x82x") << QStringLiteral("\uFFFD\uFFFDx");
        QTest::newRow("tab and controls")
            << QByteArray("a\tb\x01\x1B\x7F") << QStringLiteral("a\tb\\x01\\x1B\\x7F");
        // What a text layout or another program takes for a line break would make one entry look like
        // two, the second one forged.
        const QByteArray forged("2. PID: 1 FORGED");
        QTest::newRow("line separator")
            << "abc\xE2\x80\xA8" + forged << "abc\\u2028" + QString::fromLatin1(forged);
        QTest::newRow("paragraph separator")
            << "abc\xE2\x80\xA9" + forged << "abc\\u2029" + QString::fromLatin1(forged);
        QTest::newRow("next line") << "abc\xC2\x85" + forged << "abc\\u0085" + QString::fromLatin1(forged);
        QTest::newRow("vertical tab and form feed")
            << "abc\v\f" + forged << "abc\\x0B\\x0C" + QString::fromLatin1(forged);
        QTest::newRow("C1 control") << QByteArray("\xC2\x9B"
                                                  "2J")
                                    << QStringLiteral("\\u009B2J");
        // Past kMarksShown marks in a row, the count of the others, on the row of their letter.
        QByteArray marks = "a";
        for (int i = 0; i < 21800; ++i)
            marks += "\xCC\x81";
        QTest::newRow("a letter with 21,800 marks")
            << marks + " end"
            << u'a' + QString(LineLayoutCache::kMarksShown, QChar(0x301)) +
                   QStringLiteral("+%1 end").arg(21800 - LineLayoutCache::kMarksShown);
        QTest::newRow("marks after a count of marks")
            << "e" + QByteArray(31 * 2, 'x').replace("xx", "\xCC\x81") + "\xCC\x82" + "z"
            << u'e' + QString(LineLayoutCache::kMarksShown, QChar(0x301)) + QStringLiteral("+2z");
    }

    void keepsEveryByteWhileShowingReplacements() {
        QFETCH(QByteArray, entry);
        QFETCH(QString, shown);
        auto& view = makeView("Debug  message information:\r\n");
        view.append(bytesOf(entry));
        view.applyPendingChanges();
        QCOMPARE(arrayOf(view.logText().bytes()), "Debug  message information:\r\n" + entry + "\r\n");
        QCOMPARE(view.displayText(1), shown);
        QVERIFY(!view.grab().isNull()); // paints without tripping over any of it
        // Each entry is short enough for one row, whatever it holds: the row below is the next line's.
        view.setCursorPosition(view.logText().lineStart(1));
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.logText().lineOf(view.cursorPosition()), std::size_t{2});
    }

    // A font stacks combining marks as high as they go, over the rows above; a line's glyphs stay on its
    // own rows, but for the descent of the row above.
    void marksStayOnTheRowsOfTheirLine() {
        QFont stacking(QStringLiteral("DejaVu Sans"), 10);
        const QString letter = u'a' + QString(LineLayoutCache::kMarksShown, QChar(0x301));
        {
            QTextLayout alone(letter, stacking);
            alone.beginLayout();
            QTextLine row = alone.createLine();
            row.setLineWidth(300);
            alone.endLayout();
            QImage image(60, 200, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            alone.draw(&painter, QPointF(10, 150));
            painter.end();
            bool above = false;
            for (int y = 0; y < 150 && !above; ++y)
                for (int x = 0; x < image.width() && !above; ++x)
                    above = image.pixel(x, y) != qRgb(255, 255, 255);
            if (!above)
                QSKIP("no font here stacks marks above their letter");
        }
        LogTextView& view = makeView("\r\n\r\n\r\n\r\n\r\n\r\n" + bytesOf(letter.toUtf8()), QSize(300, 200));
        view.setFont(stacking);
        view.clearFocus();
        view.applyPendingChanges();
        const QImage image = view.viewport()->grab().toImage();
        const QColor base = view.palette().color(QPalette::Base);
        const QFontMetricsF metrics(stacking);
        const int rowsAbove = static_cast<int>(6 * metrics.height());
        int ink = 0;
        for (int y = 0; y < static_cast<int>(rowsAbove - metrics.descent()) - 1; ++y)
            for (int x = 0; x < image.width() - 20; ++x)
                ink += image.pixelColor(x, y) != base;
        QCOMPARE(ink, 0);
        int letterInk = 0;
        for (int y = rowsAbove; y < image.height(); ++y)
            for (int x = 0; x < image.width() - 20; ++x)
                letterInk += image.pixelColor(x, y) != base;
        QVERIFY(letterInk > 20);
    }

    // Characters the log's font lacks come from another font of the desktop, as a text layout finds one,
    // rather than showing as boxes.
    void charactersTheFontLacksComeFromAnotherFont() {
        if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
            QSKIP("no font here has Chinese characters (fonts-wqy-microhei or fonts-noto-cjk has)");
        QFont font(QStringLiteral("Courier New"), 10, QFont::Bold);
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
        vextrel::LogText text("log \xE4\xB8\xAD\xE6\x96\x87 text");
        LineLayoutCache cache(text);
        cache.setFont(font);
        cache.setWidth(400);
        const QString base = QFontInfo(font).family();
        bool chinese = false;
        for (const QGlyphRun& run : cache.piece(0, 0).layout.glyphRuns()) {
            // Glyph 0 is the box a font draws for what it lacks.
            QVERIFY2(!run.glyphIndexes().contains(0), qPrintable(run.rawFont().familyName()));
            chinese = chinese || run.rawFont().familyName() != base;
        }
        QVERIFY2(chinese, qPrintable(base));
    }

    // An escape reads like the characters it is made of; it is drawn apart from them.
    void escapesAreDrawnApartFromTextThatReadsTheSame() {
        LogTextView& view = makeView("\\x0B\r\n\v");
        view.clearFocus();
        view.applyPendingChanges();
        QCOMPARE(view.displayText(0), view.displayText(1));
        const QImage image = view.viewport()->grab().toImage();
        const QColor base = view.palette().color(QPalette::Base);
        const qreal row = QFontMetricsF(view.font()).height();
        const auto inkOf = [&](int line) {
            int ink = 0;
            for (int y = static_cast<int>(line * row) + 1; y < static_cast<int>((line + 1) * row) - 1; ++y)
                for (int x = 0; x < image.width(); ++x)
                    ink += image.pixelColor(x, y) != base;
            return ink;
        };
        QVERIFY2(inkOf(1) > 2 * inkOf(0), qPrintable(QStringLiteral("%1 %2").arg(inkOf(0)).arg(inkOf(1))));
    }

    void everyByteValueSurvivesAndShowsAsSomethingVisible() {
        std::string all;
        for (int byte = 1; byte < 256; ++byte)
            all += static_cast<char>(byte);
        auto& view = makeView("");
        view.append(all);
        view.append("bare\nLF");
        QCOMPARE(view.logText().bytes(), all + "\r\nbare\nLF\r\n");
        // The LF inside the first entry splits it; everything before shows without raw controls.
        const QString first = view.displayText(0) + view.displayText(1);
        for (QChar c : first)
            QVERIFY2(c == u'\t' || c.unicode() >= 0x20, qPrintable(QString::number(c.unicode(), 16)));
        QCOMPARE(first.count(QChar::ReplacementCharacter), 128);
        QCOMPARE(view.displayText(2), QStringLiteral("bare"));
        QCOMPARE(view.displayText(3), QStringLiteral("LF"));
        QVERIFY(!view.grab().isNull());
    }

    void editKeysWorkOnWholeCharactersAndLineBreaks_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("expectedCaret");
        const int backspace = Qt::Key_Backspace, del = Qt::Key_Delete, left = Qt::Key_Left,
                  right = Qt::Key_Right, ret = Qt::Key_Return;
        QTest::newRow("backspace a 3-byte char") << QByteArray("a\xE2\x82\xAC"
                                                               "b")
                                                 << 4 << QList<int>{backspace} << QByteArray("ab") << 1;
        QTest::newRow("delete a 2-byte char") << QByteArray("a\xD0\xBF"
                                                            "b")
                                              << 1 << QList<int>{del} << QByteArray("ab") << 1;
        QTest::newRow("delete a 4-byte char")
            << QByteArray("\xF0\x9F\x98\x80!") << 0 << QList<int>{del} << QByteArray("!") << 0;
        QTest::newRow("backspace joins lines over CR LF")
            << QByteArray("ab\r\ncd") << 4 << QList<int>{backspace} << QByteArray("abcd") << 2;
        QTest::newRow("delete joins lines over CR LF")
            << QByteArray("ab\r\ncd") << 2 << QList<int>{del} << QByteArray("abcd") << 2;
        QTest::newRow("backspace over a bare LF")
            << QByteArray("ab\ncd") << 3 << QList<int>{backspace} << QByteArray("abcd") << 2;
        QTest::newRow("right steps over CR LF")
            << QByteArray("ab\r\ncd") << 2 << QList<int>{right} << QByteArray("ab\r\ncd") << 4;
        QTest::newRow("left steps over CR LF")
            << QByteArray("ab\r\ncd") << 4 << QList<int>{left} << QByteArray("ab\r\ncd") << 2;
        QTest::newRow("right over a sequence")
            << QByteArray("a\xE2\x82\xAC") << 1 << QList<int>{right} << QByteArray("a\xE2\x82\xAC") << 4;
        QTest::newRow("backspace a CP1251 byte")
            << QByteArray("x\xCF\xF0") << 3 << QList<int>{backspace} << QByteArray("x\xCF") << 2;
        QTest::newRow("a lone CR is one character")
            << QByteArray("a\rb") << 1 << QList<int>{del} << QByteArray("ab") << 1;
        QTest::newRow("return inserts CR LF")
            << QByteArray("ab") << 1 << QList<int>{ret} << QByteArray("a\r\nb") << 3;
        // Deleting what stood between them makes the halves one sequence (or CR and LF one break):
        // the caret moves to the start of it, never into it.
        QTest::newRow("deletion joins a sequence")
            << QByteArray("\xE2X\x82\xAC") << 1 << QList<int>{del} << QByteArray("\xE2\x82\xAC") << 0;
        QTest::newRow("deletion joins CR and LF")
            << QByteArray("a\rX\nb") << 2 << QList<int>{del} << QByteArray("a\r\nb") << 1;
        QTest::newRow("backspace at the start does nothing")
            << QByteArray("ab") << 0 << QList<int>{backspace} << QByteArray("ab") << 0;
        QTest::newRow("delete at the end does nothing")
            << QByteArray("ab") << 2 << QList<int>{del} << QByteArray("ab") << 2;
    }

    void editKeysWorkOnWholeCharactersAndLineBreaks() {
        QFETCH(QByteArray, text);
        QFETCH(int, caret);
        QFETCH(QList<int>, keys);
        QFETCH(QByteArray, expected);
        QFETCH(int, expectedCaret);
        auto& view = makeView(bytesOf(text));
        view.setCursorPosition(static_cast<std::size_t>(caret));
        for (int key : keys)
            QTest::keyClick(&view, static_cast<Qt::Key>(key));
        QCOMPARE(arrayOf(view.logText().bytes()), expected);
        QCOMPARE(view.cursorPosition(), static_cast<std::size_t>(expectedCaret));
        QVERIFY(view.logText().isCharBoundary(view.cursorPosition()));
        QCOMPARE(view.anchorPosition(), view.cursorPosition());
    }

    void typedAndComposedTextIsStoredAsUtf8() {
        auto& view = makeView("Debug  message information:");
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(&view, Qt::Key_Return);
        typeText(&view, QStringLiteral("Привет €"));
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("日本"));
        QApplication::sendEvent(&view, &commit);
        QCOMPARE(view.logText().bytes(), "Debug  message information:\r\n"
                                         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC"
                                         "\xE6\x97\xA5\xE6\x9C\xAC");
        QCOMPARE(view.cursorPosition(), view.logText().size());
        QVERIFY(view.inputMethodQuery(Qt::ImEnabled).toBool());
        QVERIFY(view.inputMethodQuery(Qt::ImCursorRectangle).toRect().isValid());
        // A view given no edit history (the window gives it one) takes nothing back on Ctrl+Z.
        QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(view.logText().size(), 51u);
    }

    void selectionCopiesCutsAndPastes() {
        auto& view = makeView("one\r\ntwo \xCF\xF0\r\nthree");
        view.setCursorPosition(5); // start of "two"
        QTest::keyClick(&view, Qt::Key_End, Qt::ShiftModifier);
        QCOMPARE(view.selectedBytes(), "two \xCF\xF0");
        QTest::keyClick(&view, Qt::Key_Left, Qt::ShiftModifier);
        QCOMPARE(view.selectedBytes(), "two \xCF");
        QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier); // over the line break in one step
        QCOMPARE(view.selectedBytes(), "two \xCF\xF0\r\n");
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("two \uFFFD\uFFFD\n"));

        QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(view.logText().bytes(), "one\r\nthree");
        QCOMPARE(view.cursorPosition(), 5u);
        QVERIFY(!view.hasSelection());
        // Pasting what was cut inside the log brings back the very bytes, not their replacements.
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(view.logText().bytes(), "one\r\nthreetwo \xCF\xF0\r\n");

        // Text from elsewhere: UTF-8, its line breaks as CR LF.
        QApplication::clipboard()->setText(QStringLiteral("a\nb\r\nc\rд"));
        QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(view.selectedBytes(), view.logText().bytes());
        QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(view.logText().bytes(), "a\r\nb\r\nc\r\n\xD0\xB4");
    }

    void typingReplacesTheSelection() {
        auto& view = makeView("hello world");
        view.setCursorPosition(0);
        view.setCursorPosition(5, true);
        QTest::keyClicks(&view, QStringLiteral("bye"));
        QCOMPARE(view.logText().bytes(), "bye world");
        view.setCursorPosition(3);
        view.setCursorPosition(9, true);
        QTest::keyClick(&view, Qt::Key_Backspace);
        QCOMPARE(view.logText().bytes(), "bye");
    }

    void mouseClicksPlaceAndSelect() {
        auto& view = makeView("hello w\xC3\xB6rld! more");
        const QString row = view.displayText(0);
        // Separate gestures, never taken for a double click: QTest stamps the events it sends, and puts a
        // double-click interval after every release.
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, pointAtBoundary(view, row, 0));
        QTest::mouseMove(view.viewport(), pointAtBoundary(view, row, 5));
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, pointAtBoundary(view, row, 5));
        QCOMPARE(view.selectedBytes(), "hello");
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, pointAtBoundary(view, row, 10));
        QCOMPARE(view.selectedBytes(), "hello w\xC3\xB6rl");
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, pointAtBoundary(view, row, 8));
        QCOMPARE(view.cursorPosition(), 9u); // after the two bytes of ö, never between them
        QVERIFY(!view.hasSelection());
        QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, pointAtColumn(view, row, 8));
        QCOMPARE(view.selectedBytes(), "w\xC3\xB6rld");
        QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, pointAtColumn(view, row, 11));
        QCOMPARE(view.selectedBytes(), "!");
    }

    // Whatever the user selects, by mouse or keys, a middle click can paste here or in another program;
    // the clipboard stays as it was until Ctrl+C.
    void userSelectionBecomesThePrimarySelection_data() {
        QTest::addColumn<QString>("gesture");
        QTest::addColumn<QString>("primary"); // null: nothing published
        QTest::newRow("drag") << "drag"
                              << "alpha";
        QTest::newRow("shift click") << "shift click"
                                     << "alpha beta";
        QTest::newRow("shift and arrows") << "shift right"
                                          << "alpha";
        QTest::newRow("double click") << "double click"
                                      << "beta";
        QTest::newRow("select all") << "ctrl a"
                                    << "alpha beta\ngamma";
        // A match the find bar selects is not the user's selection.
        QTest::newRow("selected by the program") << "program" << QString();
        QTest::newRow("a click selects nothing") << "click" << QString();
    }

    void userSelectionBecomesThePrimarySelection() {
        QFETCH(QString, gesture);
        QFETCH(QString, primary);
        const StandInSelection selection;
        QApplication::clipboard()->setText(QStringLiteral("untouched"));
        auto& view = makeView("alpha beta\r\ngamma");
        const QString row = view.displayText(0);
        QWidget *viewport = view.viewport();
        if (gesture == QLatin1String("drag")) {
            QTest::mousePress(viewport, Qt::LeftButton, {}, pointAtBoundary(view, row, 0));
            QTest::mouseMove(viewport, pointAtBoundary(view, row, 5));
            QTest::mouseRelease(viewport, Qt::LeftButton, {}, pointAtBoundary(view, row, 5));
        } else if (gesture == QLatin1String("shift click")) {
            view.setCursorPosition(0);
            QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, pointAtBoundary(view, row, 10));
        } else if (gesture == QLatin1String("shift right")) {
            view.setCursorPosition(0);
            for (int i = 0; i < 5; ++i)
                QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
        } else if (gesture == QLatin1String("double click")) {
            QTest::mouseDClick(viewport, Qt::LeftButton, {}, pointAtColumn(view, row, 7));
        } else if (gesture == QLatin1String("ctrl a")) {
            QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
        } else if (gesture == QLatin1String("program")) {
            view.setCursorPosition(6);
            view.setCursorPosition(10, true);
        } else {
            QTest::mouseClick(viewport, Qt::LeftButton, {}, pointAtBoundary(view, row, 3));
        }
        QCOMPARE(selection.text(), primary);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("untouched"));
    }

    // A middle click puts the primary selection where it was, as in every text field; not into a
    // read-only (filtered) log.
    void middleClickPastesThePrimarySelectionAtTheClick_data() {
        QTest::addColumn<QString>("primary"); // null: nothing selected anywhere
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("text from another program") << "X\ny" << false << QByteArray("one\r\ntwX\r\nyo\r\n");
        QTest::newRow("read-only") << "X" << true << QByteArray("one\r\ntwo\r\n");
        QTest::newRow("nothing selected") << QString() << false << QByteArray("one\r\ntwo\r\n");
    }

    void middleClickPastesThePrimarySelectionAtTheClick() {
        QFETCH(QString, primary);
        QFETCH(bool, readOnly);
        QFETCH(QByteArray, after);
        StandInSelection selection;
        if (!primary.isNull()) {
            auto *data = new QMimeData;
            data->setText(primary);
            selection.setMimeData(data);
        }
        auto& view = makeView("one\r\ntwo\r\n");
        view.setReadOnly(readOnly);
        view.setCursorPosition(0);
        // Between "tw" and "o" on the second row.
        const QFontMetricsF metrics(view.font());
        const QPoint at =
            QPointF(2 + metrics.horizontalAdvance(QStringLiteral("tw")) + 1, metrics.height() * 1.5)
                .toPoint();
        QTest::mouseClick(view.viewport(), Qt::MiddleButton, {}, at);
        QCOMPARE(arrayOf(view.logText().bytes()), after);
    }

    // A selection the user made in the log pastes as its very bytes (those that are not UTF-8 too). One
    // too large to copy at once is read when pasted, if the text still holds it unchanged: appends keep
    // it, an edit in between drops it (never pasting other bytes in its place).
    void theLogsOwnSelectionPastesItsBytes_data() {
        QTest::addColumn<int>("fill"); // bytes before the line that is selected
        QTest::addColumn<bool>("editBetween");
        QTest::addColumn<bool>("pasted");
        QTest::newRow("small") << 0 << false << true;
        QTest::newRow("small, edited in between") << 0 << true << true;
        QTest::newRow("huge") << (2 << 20) << false << true;
        QTest::newRow("huge, edited in between") << (2 << 20) << true << false;
    }

    void theLogsOwnSelectionPastesItsBytes() {
        QFETCH(int, fill);
        QFETCH(bool, editBetween);
        QFETCH(bool, pasted);
        const StandInSelection selection;
        const std::string selected = std::string(static_cast<std::size_t>(fill), 'f') + "\r\nb\xCF\xF0\r\n";
        auto& view = makeView(selected);
        QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
        view.append("appended");
        view.applyPendingChanges();
        std::string expected = selected + "appended\r\n";
        view.setCursorPosition(view.logText().size());
        if (editBetween) {
            QTest::keyClick(&view, Qt::Key_X);
            expected += "x";
        }
        const QPoint end(view.viewport()->width() / 2, view.viewport()->height() - 2);
        QTest::mouseClick(view.viewport(), Qt::MiddleButton, {}, end);
        if (pasted)
            expected += selected;
        QCOMPARE(view.logText().bytes(), expected);
    }

    // Ctrl with +, -, 0 or the wheel makes the text larger or smaller for the session; the font set on
    // the view stays what it was, and so does what the wheel alone does.
    void zoomKeysAndTheCtrlWheelScaleTheText_data() {
        QTest::addColumn<QStringList>("input");
        QTest::addColumn<int>("zoom");
        QTest::addColumn<qreal>("points"); // of the text's font; the view's is 10
        QTest::newRow("Ctrl+Plus") << QStringList{"ctrl plus"} << 1 << 11.0;
        QTest::newRow("Ctrl+= (plus without Shift)") << QStringList{"ctrl equal"} << 1 << 11.0;
        QTest::newRow("Ctrl+Shift+Plus") << QStringList{"ctrl shift plus"} << 1 << 11.0;
        QTest::newRow("keypad plus") << QStringList{"ctrl keypad plus"} << 1 << 11.0;
        QTest::newRow("Ctrl+Minus") << QStringList{"ctrl minus", "ctrl minus"} << -2 << 8.0;
        QTest::newRow("Ctrl+0 resets") << QStringList{"ctrl plus", "ctrl plus", "ctrl 0"} << 0 << 10.0;
        QTest::newRow("Ctrl and the wheel up") << QStringList{"ctrl wheel up", "ctrl wheel up"} << 2 << 12.0;
        QTest::newRow("Ctrl and the wheel down") << QStringList{"ctrl wheel down"} << -1 << 9.0;
        QTest::newRow("the wheel alone scrolls") << QStringList{"wheel up"} << 0 << 10.0;
        QTest::newRow("no smaller than 4 points")
            << QStringList(8, QStringLiteral("ctrl minus")) << -6 << 4.0;
    }

    void zoomKeysAndTheCtrlWheelScaleTheText() {
        QFETCH(QStringList, input);
        QFETCH(int, zoom);
        QFETCH(qreal, points);
        auto& view = makeView("one\r\ntwo\r\nthree");
        const QFont set = view.font();
        const qreal rowHeight = view.layouts().emptyRowHeight();
        const auto wheel = [&view](int delta, Qt::KeyboardModifiers modifiers) {
            QWheelEvent event(QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), {}, QPoint(0, delta),
                              Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
            QApplication::sendEvent(view.viewport(), &event);
        };
        for (const QString& step : input) {
            if (step == QLatin1String("ctrl plus"))
                QTest::keyClick(&view, Qt::Key_Plus, Qt::ControlModifier);
            else if (step == QLatin1String("ctrl equal"))
                QTest::keyClick(&view, Qt::Key_Equal, Qt::ControlModifier);
            else if (step == QLatin1String("ctrl shift plus"))
                QTest::keyClick(&view, Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
            else if (step == QLatin1String("ctrl keypad plus"))
                QTest::keyClick(&view, Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier);
            else if (step == QLatin1String("ctrl minus"))
                QTest::keyClick(&view, Qt::Key_Minus, Qt::ControlModifier);
            else if (step == QLatin1String("ctrl 0"))
                QTest::keyClick(&view, Qt::Key_0, Qt::ControlModifier);
            else if (step == QLatin1String("ctrl wheel up"))
                wheel(120, Qt::ControlModifier);
            else if (step == QLatin1String("ctrl wheel down"))
                wheel(-120, Qt::ControlModifier);
            else
                wheel(120, Qt::NoModifier);
        }
        QCOMPARE(view.zoom(), zoom);
        QCOMPARE(view.textFont().pointSizeF(), points);
        QCOMPARE(view.font(), set);
        // The text is laid out in the zoomed font, and no key typed anything.
        QCOMPARE(view.layouts().emptyRowHeight() > rowHeight, zoom > 0);
        QCOMPARE(view.layouts().emptyRowHeight() < rowHeight, zoom < 0);
        QCOMPARE(view.logText().bytes(), "one\r\ntwo\r\nthree");
    }

    void upAndDownKeepTheColumnAcrossLinesAndWrappedRows() {
        auto& view = makeView("abcdef\r\nab\r\nabcdef");
        view.setCursorPosition(5);
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.cursorPosition(), 10u); // end of the short line
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.cursorPosition(), 17u); // column 5 again
        QTest::keyClick(&view, Qt::Key_Down);
        QCOMPARE(view.cursorPosition(), 18u); // last row: to the end
        QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(view.cursorPosition(), 0u);

        // A long line wraps; Down moves within it, a row at a time.
        std::string longLine;
        for (int i = 0; i < 60; ++i)
            longLine += "word ";
        auto& wrapped = makeView(longLine + "\r\nnext");
        QVERIFY(!wrapped.horizontalScrollBar()->isVisible());
        wrapped.setCursorPosition(0);
        QTest::keyClick(&wrapped, Qt::Key_Down);
        QVERIFY(wrapped.cursorPosition() > 10);
        QVERIFY(wrapped.cursorPosition() < longLine.size());
        QTest::keyClick(&wrapped, Qt::Key_End);
        QVERIFY(wrapped.cursorPosition() < longLine.size());
    }

    void followsTheNewestLineUntilScrolledUp() {
        auto& view = makeView("Debug  message information:\r\n", QSize(300, 150));
        QScrollBar *bar = view.verticalScrollBar();
        for (int i = 1; i <= 300; ++i)
            view.append("line " + std::to_string(i));
        view.applyPendingChanges();
        QVERIFY(view.isFollowingBottom());
        QVERIFY(bar->maximum() > 250);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(view.firstVisibleLine() > 280);

        // Scrolled up to read: new lines do not move the view.
        QTest::keyClick(&view, Qt::Key_PageUp);
        QTest::keyClick(&view, Qt::Key_PageUp);
        const std::size_t reading = view.firstVisibleLine();
        QVERIFY(reading < bar->maximum() - 5u);
        QVERIFY(!view.isFollowingBottom());
        for (int i = 0; i < 50; ++i)
            view.append("more");
        view.applyPendingChanges();
        QCOMPARE(view.firstVisibleLine(), reading);
        QWheelEvent wheel(QPointF(10, 10), view.mapToGlobal(QPointF(10, 10)), {}, QPoint(0, 120),
                          Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &wheel);
        QVERIFY(view.firstVisibleLine() < reading);

        // Back at the bottom, the view follows again.
        bar->setValue(bar->maximum());
        QVERIFY(view.isFollowingBottom());
        view.append("newest");
        view.applyPendingChanges();
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(view.firstVisibleLine() > 330);
    }

    // Scrolled up, a corner says how many lines arrived below, in Russian with its plural forms (the
    // program's built-in translation), while the view stays where the user reads.
    void linesArrivedBelowAreCountedWhileScrolledUp_data() {
        QTest::addColumn<int>("arrived");
        QTest::addColumn<QString>("indicator");
        QTest::newRow("1") << 1 << "↓ 1 новая строка";
        QTest::newRow("2") << 2 << "↓ 2 новые строки";
        QTest::newRow("4") << 4 << "↓ 4 новые строки";
        QTest::newRow("5") << 5 << "↓ 5 новых строк";
        QTest::newRow("11") << 11 << "↓ 11 новых строк";
        QTest::newRow("12") << 12 << "↓ 12 новых строк";
        QTest::newRow("21") << 21 << "↓ 21 новая строка";
        QTest::newRow("93") << 93 << "↓ 93 новые строки";
        QTest::newRow("111") << 111 << "↓ 111 новых строк";
    }

    void linesArrivedBelowAreCountedWhileScrolledUp() {
        QFETCH(int, arrived);
        QFETCH(QString, indicator);
        QTranslator russian;
        QVERIFY(russian.load(QStringLiteral(":/translations/vextrel_ru.qm")));
        QCoreApplication::installTranslator(&russian);
        auto& view = makeScrolledUp();
        auto *corner = view.findChild<QToolButton *>(QStringLiteral("FollowIndicator"));
        QVERIFY(corner != nullptr);
        QVERIFY(!corner->isVisible()); // nothing arrived yet
        const std::size_t reading = view.firstVisibleLine();
        for (int i = 0; i < arrived; ++i)
            view.append("more");
        view.applyPendingChanges();
        QCOMPARE(view.firstVisibleLine(), reading);
        QCOMPARE(view.linesBelow(), static_cast<std::size_t>(arrived));
        QVERIFY(corner->isVisible());
        QCOMPARE(corner->text(), indicator);
        // In a corner of the text, clear of the scroll bar.
        QVERIFY(view.viewport()->rect().contains(corner->geometry()));
        QVERIFY(corner->geometry().bottom() > view.viewport()->height() / 2);
        // Over the desktop there is no corner to show.
        view.setArrivalIndicatorEnabled(false);
        QVERIFY(!corner->isVisible());
        view.setArrivalIndicatorEnabled(true);
        QVERIFY(corner->isVisible());
        QCoreApplication::removeTranslator(&russian);
    }

    // A click on the corner, End or Ctrl+End go down to the new lines, and the view follows again.
    void backToTheNewLinesAndFollowingAgain_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("caretAtEnd");
        QTest::newRow("a click on the corner") << "click" << false;
        QTest::newRow("End") << "end" << true;
        QTest::newRow("Ctrl+End") << "ctrl end" << true;
        QTest::newRow("scrolled down by hand") << "scroll" << false;
    }

    void backToTheNewLinesAndFollowingAgain() {
        QFETCH(QString, way);
        QFETCH(bool, caretAtEnd);
        auto& view = makeScrolledUp();
        auto *corner = view.findChild<QToolButton *>(QStringLiteral("FollowIndicator"));
        for (int i = 0; i < 20; ++i)
            view.append("more");
        view.applyPendingChanges();
        QVERIFY(corner->isVisible());
        if (way == QLatin1String("click"))
            QTest::mouseClick(corner, Qt::LeftButton);
        else if (way == QLatin1String("end"))
            QTest::keyClick(&view, Qt::Key_End);
        else if (way == QLatin1String("ctrl end"))
            QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        else
            view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        QVERIFY(view.isFollowingBottom());
        QVERIFY(!corner->isVisible());
        QCOMPARE(view.linesBelow(), std::size_t{0});
        QCOMPARE(view.cursorPosition() == view.logText().size(), caretAtEnd);
        view.append("newest");
        view.applyPendingChanges();
        QVERIFY(view.firstVisibleLine() > 300);
        QVERIFY(!corner->isVisible());
    }

    // End is the end of the row again once nothing waits below; lines the user types are not counted.
    void endAndTypingLeaveTheCountAlone() {
        auto& view = makeScrolledUp();
        auto *corner = view.findChild<QToolButton *>(QStringLiteral("FollowIndicator"));
        const std::size_t line = view.firstVisibleLine() + 1;
        view.setCursorPosition(view.logText().lineStart(line));
        view.applyPendingChanges();
        QTest::keyClick(&view, Qt::Key_End);
        QCOMPARE(view.cursorPosition(), view.logText().lineEnd(line));
        QVERIFY(!view.isFollowingBottom());
        QTest::keyClick(&view, Qt::Key_Return);
        QTest::keyClick(&view, Qt::Key_Return);
        view.applyPendingChanges();
        QCOMPARE(view.linesBelow(), std::size_t{0});
        QVERIFY(!corner->isVisible());
        view.append("more");
        view.applyPendingChanges();
        QCOMPARE(view.linesBelow(), std::size_t{1});
    }

    void theCornersTextGoesThroughTheTranslator() {
        const MarkingTranslator translator;
        auto& view = makeScrolledUp();
        view.append("more");
        view.applyPendingChanges();
        const QString text = view.findChild<QToolButton *>(QStringLiteral("FollowIndicator"))->text();
        QVERIFY2(MarkingTranslator::isMarked(text), qPrintable(text));
    }

    void appendsArePaintedAtMostOncePerFrame() {
        auto& view = makeView("");
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(50);
        PaintCounter counter;
        view.viewport()->installEventFilter(&counter);
        for (int i = 0; i < 100; ++i)
            view.append("entry");
        QCOMPARE(view.logText().lineCount(), 101u); // in the log at once, before any paint
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, vextrel::test::kDeadlineMs);
        QTest::qWait(50);
        QCOMPARE(counter.paints, 1);

        // One message per event-loop turn, as from senders waiting for their replies: still one paint
        // per frame of 16 ms, not one per message.
        counter.paints = 0;
        QElapsedTimer clock;
        clock.start();
        int messages = 0;
        while (clock.elapsed() < 300) {
            view.append("entry");
            ++messages;
            QCoreApplication::processEvents();
        }
        const qint64 frames = clock.elapsed() / 16;
        QVERIFY2(counter.paints <= frames + 2,
                 qPrintable(QStringLiteral("%1 paints for %2 messages in %3 frames")
                                .arg(counter.paints)
                                .arg(messages)
                                .arg(frames)));
        QVERIFY(counter.paints > 0);
    }

    // Long lines are laid out in pieces: each starts on a character boundary (never inside a UTF-8
    // sequence, whatever falls on the nominal boundary), the pieces cover the line without gap or
    // overlap, and together they show exactly what the whole line shows.
    void longLinesArePiecedAtCharacterBoundaries_data() {
        QTest::addColumn<QByteArray>("line");
        const int piece = static_cast<int>(LineLayoutCache::kPieceBytes);
        const QByteArray hex = unbrokenHex(100000);
        QTest::newRow("unbroken hex") << hex;
        QByteArray words;
        for (int i = 0; words.size() < 100000; ++i)
            words += "word" + QByteArray::number(i) + ' ';
        QTest::newRow("words") << words;
        // The cases below are about the nominal boundaries, where lines longer than kExactLineBytes are
        // cut until their cuts are refined; the filler after them makes them that long.
        const QByteArray filler(static_cast<qsizetype>(LineLayoutCache::kExactLineBytes), 'f');
        for (int shift = 0; shift < 4; ++shift) {
            QByteArray euro(3 * piece, 'e');
            euro.replace(piece - 2 + shift, 3, "\xE2\x82\xAC");
            euro.replace(2 * piece - 3 + shift, 4, "\xF0\x9F\x98\x80");
            QTest::newRow(qPrintable(QStringLiteral("sequences across the boundary, shift %1").arg(shift)))
                << euro + filler;
        }
        QByteArray stray(3 * piece, 's');
        stray[piece] = '\x80';
        stray[2 * piece - 1] = '\xE2'; // a lead byte whose sequence is cut short by the next piece's start
        stray[2 * piece] = '\x82';
        QTest::newRow("undecodable bytes at the boundary") << stray + filler;
    }

    void longLinesArePiecedAtCharacterBoundaries() {
        QFETCH(QByteArray, line);
        const vextrel::LogText text("before\r\n" + bytesOf(line) + "\r\nafter");
        LineLayoutCache cache(text);
        // A proportional font: the pieces keep their nominal size, on which the cases above are built.
        QFont proportional(QStringLiteral("sans-serif"));
        proportional.setStyleHint(QFont::SansSerif);
        cache.setFont(proportional);
        cache.setWidth(300);
        QCOMPARE(cache.pieceBytes(), LineLayoutCache::kPieceBytes);
        const std::size_t count = cache.pieceCount(1);
        QVERIFY(count >= 2);
        QString shown;
        std::size_t pos = text.lineStart(1);
        for (std::size_t i = 0; i < count; ++i) {
            LineLayoutCache::Piece& piece = cache.piece(1, i);
            QCOMPARE(piece.start, pos);
            QVERIFY(text.isCharBoundary(piece.start));
            QVERIFY(piece.end > piece.start);
            QVERIFY(piece.end - piece.start <=
                    LineLayoutCache::kPieceBytes + LineLayoutCache::kSpaceSearchBytes + 4);
            QCOMPARE(cache.pieceOf(1, piece.start), i);
            QCOMPARE(cache.pieceOf(1, piece.end - 1), i);
            if (line.contains(' ') && i + 1 < count)
                QCOMPARE(text.at(piece.end - 1), ' '); // words stay whole
            shown += piece.text;
            pos = piece.end;
        }
        QCOMPARE(pos, text.lineEnd(1));
        QCOMPARE(shown, vextrel::test::ShownLog("before\r\n" + bytesOf(line)).displayText(1));
    }

    // A line of words wraps across its pieces as if it were whole: the rows are those of one layout of the
    // whole line, with no short row where a piece ends. Log-like text, with many places to break (spaces,
    // hyphens, slashes, punctuation), wide and multi-byte characters and a tab; in the log's fixed-pitch
    // font and a proportional one, at several widths. Also when the line grew at its end after it was
    // cut, and after an edit in the line or above it. A line longer than kExactLineBytes gets there once
    // its cuts are refined.
    void aLineOfWordsWrapsAcrossItsPiecesAsIfWhole_data() {
        QTest::addColumn<std::size_t>("bytes");
        QTest::newRow("cut at once") << std::size_t{60000};
        QTest::newRow("cut bit by bit") << LineLayoutCache::kExactLineBytes + 30000;
    }

    void aLineOfWordsWrapsAcrossItsPiecesAsIfWhole() {
        QFETCH(std::size_t, bytes);
        static const char *const kWords[] = {"GET",
                                             "/api/v2/items?id=",
                                             "user-agent:",
                                             "(pid=4711)",
                                             "[warn]",
                                             "a-b-c",
                                             "\xC3\x84rger",
                                             "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                             "key=value;",
                                             "--flag",
                                             "\t",
                                             "0x7ffe42",
                                             "done.",
                                             "\"quoted\"",
                                             "e\xCC\x81t\xC3\xA9",
                                             "\xF0\x9F\x98\x80!",
                                             "path/to/file.cpp:42"};
        std::string line;
        for (std::size_t i = 0; line.size() < bytes; i = i * 7 + 3)
            line += std::string(kWords[i % std::size(kWords)]) + (i % 5 == 0 ? "" : " ");
        QFont fixed(QStringLiteral("Courier New"), 10, QFont::Bold);
        fixed.setStyleHint(QFont::Monospace);
        fixed.setFixedPitch(true);
        QFont proportional(QStringLiteral("sans-serif"));
        proportional.setStyleHint(QFont::SansSerif);

        // The byte position where each row starts, from the pieces of line 1.
        const auto rowsOfPieces = [](LineLayoutCache& cache) {
            std::vector<std::size_t> rows;
            for (std::size_t i = 0; i < cache.pieceCount(1); ++i) {
                const LineLayoutCache::Piece& piece = cache.piece(1, i);
                for (int r = 0; r < piece.layout.lineCount(); ++r)
                    rows.push_back(piece.position(piece.layout.lineAt(r).textStart()));
            }
            return rows;
        };
        const auto rowsText = [](const std::vector<std::size_t>& rows) {
            QStringList numbers;
            for (const std::size_t row : rows)
                numbers << QString::number(row);
            return numbers.join(u' ');
        };

        for (const QFont& font : {fixed, proportional}) {
            for (const qreal width : {300.0, 517.5, 1400.0}) {
                // One layout of the whole line, as a piece is laid out.
                const std::string shown = "before\r\n" + line;
                QString whole(static_cast<qsizetype>(vextrel::kDisplayUnitsPerByte * line.size()), QChar());
                std::vector<std::uint32_t> offsets(static_cast<std::size_t>(whole.size()) + 1);
                whole.resize(static_cast<qsizetype>(vextrel::decodeForDisplay(
                    line, reinterpret_cast<char16_t *>(whole.data()), offsets.data())));
                QTextOption option(Qt::AlignLeft);
                option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                option.setTabStopDistance(8 * QFontMetricsF(font).horizontalAdvance(u' '));
                QTextLayout layout(whole, font);
                layout.setTextOption(option);
                layout.beginLayout();
                std::vector<std::size_t> expected;
                for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
                    row.setLineWidth(width);
                    expected.push_back(8 + offsets[static_cast<std::size_t>(row.textStart())]);
                }
                layout.endLayout();

                vextrel::LogText text(shown);
                LineLayoutCache cache(text);
                cache.setFont(font);
                cache.setWidth(width);
                QCOMPARE(cache.hasCutsToRefine(), false);
                QVERIFY(cache.pieceCount(1) > 10);
                QCOMPARE(cache.hasCutsToRefine(), bytes > LineLayoutCache::kExactLineBytes);
                cutWhole(cache, 1);
                const std::vector<std::size_t> rows = rowsOfPieces(cache);
                QVERIFY2(rows == expected, qPrintable(QStringLiteral("%1 at %2 px:\n%3\nexpected\n%4")
                                                          .arg(QFontInfo(font).family())
                                                          .arg(width)
                                                          .arg(rowsText(rows))
                                                          .arg(rowsText(expected))));

                // Received in parts: cut while half there, then grown to the whole line.
                vextrel::LogText growing("before\r\n" + line.substr(0, line.size() / 2));
                LineLayoutCache grown(growing);
                grown.setFont(font);
                grown.setWidth(width);
                cutWhole(grown, 1);
                QVERIFY(grown.pieceCount(1) > 5);
                growing.appendRaw(std::string_view(line).substr(line.size() / 2));
                cutWhole(grown, 1);
                QVERIFY(rowsOfPieces(grown) == expected);

                // An edit above the line moves its cuts along; one inside it cuts it again.
                text.insert(0, "one\r\nmore\r\n");
                cache.applyEdit(text.lastEdit());
                QCOMPARE(cache.hasCutsToRefine(), false);
                std::vector<std::size_t> moved;
                for (std::size_t i = 0; i < cache.pieceCount(3); ++i)
                    moved.push_back(cache.pieceStart(3, i) - 11);
                LineLayoutCache fresh(text);
                fresh.setFont(font);
                fresh.setWidth(width);
                cutWhole(fresh, 3);
                std::vector<std::size_t> fromScratch;
                for (std::size_t i = 0; i < fresh.pieceCount(3); ++i)
                    fromScratch.push_back(fresh.pieceStart(3, i) - 11);
                QVERIFY(moved == fromScratch);
                text.insert(text.lineStart(3), "new words at the start ");
                cache.applyEdit(text.lastEdit());
                cutWhole(cache, 3);
                LineLayoutCache afterEdit(text);
                afterEdit.setFont(font);
                afterEdit.setWidth(width);
                cutWhole(afterEdit, 3);
                QCOMPARE(cache.pieceCount(3), afterEdit.pieceCount(3));
                for (std::size_t i = 0; i < cache.pieceCount(3); ++i)
                    QCOMPARE(cache.pieceStart(3, i), afterEdit.pieceStart(3, i));
            }
        }
    }

    // The view cuts a line longer than kExactLineBytes where its rows start while it is on screen,
    // between turns of the event loop, and the text at the top stays there meanwhile.
    void theViewRefinesTheCutsOfALongLineOnScreen() {
        std::string line;
        for (int i = 0; line.size() < LineLayoutCache::kExactLineBytes + 300000; ++i)
            line += "word" + std::to_string(i % 1000) + (i % 3 ? " " : "-");
        auto& view = makeView("first\r\n" + line + "\r\nlast", QSize(681, 297));
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(200000); // the scroll bar counts bytes
        view.viewport()->repaint();
        QVERIFY(!view.isFollowingBottom());
        QVERIFY(view.layouts().hasCutsToRefine());
        const int top = bar->value();
        QTRY_VERIFY_WITH_TIMEOUT(!view.layouts().hasCutsToRefine(), vextrel::test::kDeadlineMs);
        QVERIFY2(std::abs(bar->value() - top) < 200,
                 qPrintable(QStringLiteral("top at %1, was %2").arg(bar->value()).arg(top)));

        LineLayoutCache cut(view.logText());
        cut.setFont(view.font());
        cut.setWidth(view.layouts().width());
        cutWhole(cut, 1);
        QCOMPARE(view.layouts().pieceCount(1), cut.pieceCount(1));
        for (std::size_t i = 0; i < cut.pieceCount(1); ++i)
            QCOMPARE(view.layouts().pieceStart(1, i), cut.pieceStart(1, i));
    }

    // In the log's fixed-pitch font an unbroken run wraps across the pieces as if the line were whole:
    // every row but the line's last is full, whatever the width.
    void unbrokenRunWrapsAcrossPiecesAsIfWhole() {
        const QByteArray hex = unbrokenHex(50000);
        const vextrel::LogText text(bytesOf(hex));
        QFont font(QStringLiteral("Courier New"), 10, QFont::Bold);
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
        if (!QFontInfo(font).fixedPitch())
            QSKIP("no fixed-pitch font on this machine");
        LineLayoutCache cache(text);
        cache.setFont(font);
        for (const qreal width : {300.0, 517.5, 681.0, 1400.0}) {
            cache.setWidth(width);
            const std::size_t count = cache.pieceCount(0);
            QVERIFY(count >= 2);
            const int full = cache.piece(0, 0).layout.lineAt(0).textLength();
            std::size_t rows = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const QTextLayout& layout = cache.piece(0, i).layout;
                for (int r = 0; r < layout.lineCount(); ++r, ++rows) {
                    if (i + 1 < count || r + 1 < layout.lineCount())
                        QVERIFY2(layout.lineAt(r).textLength() == full,
                                 qPrintable(QStringLiteral("width %1, piece %2, row %3: %4 of %5 characters")
                                                .arg(width)
                                                .arg(i)
                                                .arg(r)
                                                .arg(layout.lineAt(r).textLength())
                                                .arg(full)));
                }
            }
            QCOMPARE(rows, (static_cast<std::size_t>(hex.size()) + full - 1) / full);
        }
    }

    // A new width keeps the text at the top of the view there: rows and pieces change with the width, the
    // place in the log does not. For a long unbroken line and for lines of words.
    void resizingKeepsTheTopInPlace_data() {
        QTest::addColumn<QByteArray>("text");
        const QByteArray hex = unbrokenHex(300000);
        QTest::newRow("unbroken hex") << "first\r\n" + hex + "\r\nlast";
        QByteArray lines;
        for (int i = 0; lines.size() < 300000; ++i)
            lines += "line " + QByteArray::number(i) + " of a few words\r\n";
        QTest::newRow("lines of words") << lines;
    }

    void resizingKeepsTheTopInPlace() {
        QFETCH(QByteArray, text);
        auto& view = makeView(bytesOf(text), QSize(681, 297));
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(150000); // the scroll bar counts bytes
        view.applyPendingChanges();
        const int top = bar->value();
        QVERIFY(top > 100000 && top <= 150000);
        for (const QSize size : {QSize(533, 297), QSize(900, 400), QSize(681, 297)}) {
            view.resize(size);
            view.applyPendingChanges();
            QVERIFY2(bar->value() <= top && top - bar->value() < 200,
                     qPrintable(QStringLiteral("%1 wide: top at %2, was %3")
                                    .arg(size.width())
                                    .arg(bar->value())
                                    .arg(top)));
        }
    }

    // Caret, rows, selection and copy go across the pieces of a long line as if it were whole.
    void caretSelectionAndCopyCrossPiecesOfALongLine_data() {
        QTest::addColumn<QByteArray>("line");
        const QByteArray hex = unbrokenHex(30000);
        QTest::newRow("unbroken hex") << hex;
        QByteArray words;
        for (int i = 0; words.size() < 30000; ++i)
            words += "w\xC3\xB6rd" + QByteArray::number(i) + ' ';
        QTest::newRow("words") << words;
    }

    void caretSelectionAndCopyCrossPiecesOfALongLine() {
        QFETCH(QByteArray, line);
        auto& view = makeView(bytesOf(line) + "\r\nnext");
        const vextrel::LogText& text = view.logText();
        QVERIFY(!view.horizontalScrollBar()->isVisible());
        QVERIFY2(view.laidOutLineCount() < 10, qPrintable(QString::number(view.laidOutLineCount())));

        // Down goes row by row through the whole line: forward every time, never skipping a row's
        // worth of bytes at a piece boundary, and ends on the next line.
        view.setCursorPosition(0);
        QTest::keyClick(&view, Qt::Key_End);
        const std::size_t rowBytes = view.cursorPosition() + 1;
        QTest::keyClick(&view, Qt::Key_Home);
        std::vector<std::size_t> rows{0};
        while (text.lineOf(view.cursorPosition()) == 0) {
            QTest::keyClick(&view, Qt::Key_Down);
            QVERIFY(view.cursorPosition() > rows.back());
            QVERIFY2(view.cursorPosition() - rows.back() <= rowBytes + 8,
                     qPrintable(QStringLiteral("from %1 to %2").arg(rows.back()).arg(view.cursorPosition())));
            QVERIFY(text.isCharBoundary(view.cursorPosition()));
            rows.push_back(view.cursorPosition());
        }
        QCOMPARE(text.lineOf(view.cursorPosition()), 1u);
        QVERIFY(view.laidOutLineCount() < 10);
        // And Up comes back through the same rows.
        for (std::size_t i = rows.size() - 1; i-- > 0;) {
            QTest::keyClick(&view, Qt::Key_Up);
            QCOMPARE(view.cursorPosition(), rows[i]);
        }

        // Right steps over a piece boundary one character at a time; End stays before the next row.
        const LineLayoutCache& cache = view.layouts();
        const std::size_t boundary = cache.pieceStart(0, 1);
        view.setCursorPosition(text.prevChar(boundary));
        QTest::keyClick(&view, Qt::Key_Right);
        QCOMPARE(view.cursorPosition(), boundary);
        QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(view.cursorPosition(), text.nextChar(boundary));
        view.setCursorPosition(text.prevChar(boundary));
        QTest::keyClick(&view, Qt::Key_End);
        QVERIFY(view.cursorPosition() < boundary + rowBytes);
        QVERIFY(view.cursorPosition() >= text.prevChar(boundary));

        // A word move from just before the boundary crosses it.
        view.setCursorPosition(boundary - 2);
        QTest::keyClick(&view, Qt::Key_Right, Qt::ControlModifier);
        QVERIFY(view.cursorPosition() >= boundary);

        // A selection over three pieces copies its bytes, with today's text on the clipboard.
        const std::size_t from = 1000, to = cache.pieceStart(0, 3) + 7;
        view.setCursorPosition(from);
        view.setCursorPosition(to, true);
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        const QMimeData *mime = QApplication::clipboard()->mimeData();
        QCOMPARE(bytesOf(mime->data(QString::fromLatin1(LogTextView::kBytesMimeType))),
                 text.copy(from, to - from));
        QCOMPARE(mime->text(), QString::fromUtf8(line.mid(static_cast<qsizetype>(from),
                                                          static_cast<qsizetype>(to - from))));
        QVERIFY(!view.grab().isNull());
    }

    // A line of megabytes: the end shows at once, paging, the ends of the text, select all, copy and
    // clear all work, only a screenful of pieces is ever laid out, and no time goes into cutting it where
    // its rows start.
    void aHugeLineStaysUsable() {
        auto& view = makeView("Debug  message information:\r\n");
        std::string hex(LineLayoutCache::kRefinedLineBytes + 1, '0');
        for (std::size_t i = 0; i < hex.size(); ++i)
            hex[i] = "0123456789abcdef"[(i * 7) % 16];
        view.append(hex);
        view.append("after");
        view.applyPendingChanges();
        QVERIFY(view.isFollowingBottom());
        QVERIFY(view.laidOutLineCount() < 10);
        QVERIFY(!view.layouts().hasCutsToRefine()); // too long to be worth it
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(&view, Qt::Key_PageUp);
        QVERIFY(view.cursorPosition() > 29 + hex.size() / 2);
        QVERIFY(!view.isFollowingBottom());
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        QVERIFY(!view.grab().isNull());
        QVERIFY(view.laidOutLineCount() < 20);
        QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(view.firstVisibleLine(), 0u);
        QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()
                     ->mimeData()
                     ->data(QString::fromLatin1(LogTextView::kBytesMimeType))
                     .size(),
                 static_cast<qsizetype>(view.logText().size()));
        view.clear();
        view.applyPendingChanges();
        QVERIFY(view.logText().empty());
        QVERIFY(!view.grab().isNull());
    }

    // After an edit, the layouts of lines it did not touch are kept, moved to their new lines; what is
    // then drawn is what a fresh layout would draw.
    void anEditKeepsTheLayoutsOfOtherLinesMoved() {
        vextrel::LogText text;
        for (int i = 0; i < 12; ++i)
            text.append("line " + std::to_string(i) + " \xD0\xBF");
        LineLayoutCache cache(text);
        cache.setWidth(300);
        for (std::size_t line = 0; line < text.lineCount(); ++line)
            cache.piece(line, 0);
        text.insert(text.lineStart(3) + 2, "X\r\nY\r\n"); // two more lines from line 3 on
        cache.applyEdit(text.lastEdit());
        QCOMPARE(cache.size(), 12u);                                          // line 3 went; the rest stayed
        text.erase(text.lineStart(1), text.lineStart(2) - text.lineStart(1)); // line 1 and its break
        cache.applyEdit(text.lastEdit());
        QCOMPARE(cache.size(), 10u); // lines 1 and 2 went (2 was line 1's successor, now joined)
        vextrel::test::ShownLog fresh(text.bytes());
        for (std::size_t line = 0; line < text.lineCount(); ++line)
            QCOMPARE(cache.piece(line, 0).text, fresh.displayText(line));
    }

    void keepsLayoutsOnlyForLinesOnScreen() {
        // Hidden, as in the notification area: nothing paints, lines keep arriving.
        auto& view = makeView("", QSize(300, 150));
        view.hide();
        for (int frame = 0; frame < 100; ++frame) {
            for (int i = 0; i < 30; ++i)
                view.append("entry " + std::to_string(i));
            view.applyPendingChanges();
        }
        QVERIFY2(view.laidOutLineCount() < 60, qPrintable(QString::number(view.laidOutLineCount())));

        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QScrollBar *bar = view.verticalScrollBar();
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep()) {
            bar->setValue(value);
            view.viewport()->repaint();
        }
        QVERIFY2(view.laidOutLineCount() < 60, qPrintable(QString::number(view.laidOutLineCount())));
    }

    void newEntriesGoAfterTypedTextAndClearResetsTheCaret() {
        auto& view = makeView("Debug  message information:");
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(&view, QStringLiteral(" typed"));
        const std::size_t caret = view.cursorPosition();
        view.append("1. entry");
        QCOMPARE(view.logText().bytes(), "Debug  message information: typed\r\n1. entry\r\n");
        QCOMPARE(view.cursorPosition(), caret);
        QTest::keyClicks(&view, QStringLiteral("!"));
        QCOMPARE(view.logText().bytes(), "Debug  message information: typed!\r\n1. entry\r\n");

        view.setCursorPosition(3);
        view.setCursorPosition(20, true);
        view.clear();
        QVERIFY(view.logText().empty());
        QCOMPARE(view.cursorPosition(), 0u);
        QCOMPARE(view.anchorPosition(), 0u);
        QTest::keyClicks(&view, QStringLiteral("x"));
        view.append("2. entry");
        QCOMPARE(view.logText().bytes(), "x\r\n2. entry\r\n");
    }

    void caretStaysValidWhenTheTextIsChangedUnderneath() {
        auto& view = makeView("abc\r\ndef");
        view.setCursorPosition(8);
        view.logText().erase(2, 6);
        view.applyPendingChanges();
        QCOMPARE(view.cursorPosition(), 2u);
        QTest::keyClick(&view, Qt::Key_Backspace);
        QCOMPARE(view.logText().bytes(), "a");
    }

    void rightClickLeavesTheMenuToTheOwner() {
        auto& view = makeView("text");
        view.setContextMenuPolicy(Qt::CustomContextMenu);
        QSignalSpy requested(&view, &QWidget::customContextMenuRequested);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 5),
                                view.viewport()->mapToGlobal(QPoint(10, 5)));
        QApplication::sendEvent(view.viewport(), &event);
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.at(0).at(0).toPoint(), QPoint(10, 5)); // viewport coordinates
        QVERIFY(!QApplication::activePopupWidget());
    }

    // The text region (where an overlay takes clicks) holds every pixel the text is drawn with, and
    // leaves out the blank beside short lines and below the last.
    void theTextRegionHoldsTheDrawnTextAndNoMore_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("lines of different lengths")
            << QByteArray("Debug  message information:\r\nab\r\n\r\nlonger line");
        QTest::newRow("a wrapped line")
            << QByteArray("start\r\n" + QByteArray(200, 'w').replace(40, 1, " ") + "\r\nend");
        QTest::newRow("empty") << QByteArray();
    }

    void theTextRegionHoldsTheDrawnTextAndNoMore() {
        QFETCH(QByteArray, text);
        auto& view = makeView(bytesOf(text));
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.clearFocus(); // no caret
        QTRY_VERIFY_WITH_TIMEOUT(!view.hasFocus(), vextrel::test::kDeadlineMs);
        view.applyPendingChanges();
        const QRegion region = view.textRegion();
        const QImage image = view.viewport()->grab().toImage();
        const QRgb base = view.palette().color(QPalette::Base).rgb();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != base) {
                    ++drawn;
                    QVERIFY2(region.contains(QPoint(x, y)),
                             qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
                }
        QCOMPARE(region.isEmpty(), drawn == 0);
        // Below the last row and beside the first there is nothing to click.
        QVERIFY(!region.contains(QPoint(10, view.viewport()->height() - 2)));
        QVERIFY(!region.contains(QPoint(view.viewport()->width() - 2, 2)));
    }

    void overlayShowsTextInTheTextColourOverATransparentBase() {
        auto& view = makeView("Debug  message information:\r\nXXXXXXXX");
        QVERIFY(view.isFramed());
        view.setFramed(false);
        QVERIFY(!view.isFramed());
        QCOMPARE(view.frameShape(), QFrame::NoFrame);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QPalette palette = view.palette();
        palette.setColor(QPalette::Text, Qt::red);
        palette.setColor(QPalette::Base, Qt::transparent);
        view.setPalette(palette);
        view.clearFocus();

        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view.render(&image, {}, {}, QWidget::DrawChildren);
        int red = 0, other = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 0)
                    continue;
                if (pixel.red() > 0 && pixel.green() == 0 && pixel.blue() == 0)
                    ++red;
                else
                    ++other;
            }
        QVERIFY(red > 50);
        QCOMPARE(other, 0);
        QVERIFY(qAlpha(image.pixel(image.width() - 3, image.height() - 3)) == 0);
    }
};

QTEST_MAIN(LogTextViewTest)
#include "LogTextViewTest.moc"
