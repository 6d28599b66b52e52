// The find bar and the filters: finding, counting and highlighting in the log, filtering whole entries
// by pattern and by process.

#include "engine/memory/BlockPool.h"
#include "logger/FileDialog.h"
#include "logger/FindBar.h"
#include "logger/Icons.h"
#include "logger/MessageBox.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace vextrel_test;

// Sends every count and every piece of a filter to the find bar's worker, one entry per piece, and
// holds the worker before each job until released; released for good when it goes (before the window).
class HeldWorker {
public:
    explicit HeldWorker(FindBar *bar) {
        bar->setWorkSizes(0, 1, 1);
        bar->setWorkerGate([gate = m_gate, arrived = m_arrived] {
            ++*arrived;
            gate->acquire();
        });
    }
    ~HeldWorker() { m_gate->release(1 << 20); }
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;
    void release(int jobs = 1 << 20) { m_gate->release(jobs); }
    // Jobs that have come to the gate so far.
    int arrived() const { return m_arrived->load(); }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    std::shared_ptr<std::atomic<int>> m_arrived = std::make_shared<std::atomic<int>>(0);
};

class FindTest : public QObject {
    Q_OBJECT

    static constexpr std::uint32_t kPid = 812;

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private
    // The plural forms of the texts, as the program has them built in.
    QTranslator m_russian;

    static void send(TVextrel& window, const std::string& text, std::uint32_t pid = kPid) {
        window.GetWMCopyData({pid, text});
    }
    static QString countText(TVextrel& window) { return window.findBar()->CountLabel->text(); }
    static std::string selected(TVextrel& window) { return window.mmInf->selectedBytes(); }
    static std::string wholeBytes(TVextrel& window) {
        return window.document().entries().wholeText().bytes();
    }
    // Opens the bar and types the pattern, as a user does.
    static void find(TVextrel& window, const QString& pattern, bool matchCase = false, bool regex = false) {
        QVERIFY(triggerAction(window, "Act_Find"));
        FindBar *bar = window.findBar();
        bar->MatchCase->setChecked(matchCase);
        bar->Regex->setChecked(regex);
        bar->Field->setText(pattern);
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
    }

private slots:
    void initTestCase() {
        QVERIFY(m_runtimeDir.isValid());
        QVERIFY(m_russian.load(QStringLiteral(":/translations/vextrel_ru.qm")));
        QCoreApplication::installTranslator(&m_russian);
    }
    void init() { MessageBox::resetForTest(); }

    void CountsMatchesInTheWholeLog_data() {
        QTest::addColumn<QByteArrayList>("texts");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QByteArray>("firstMatch");

        const QByteArrayList mixed = {"Init done", "init again", "INIT", "nothing"};
        QTest::newRow("literal, any case")
            << mixed << "init" << false << false << "1 из 3" << QByteArray("Init");
        QTest::newRow("literal, match case")
            << mixed << "init" << true << false << "1 из 1" << QByteArray("init");
        QTest::newRow("regex") << mixed << "\\bi\\w+ a" << false << true << "1 из 1" << QByteArray("init a");
        QTest::newRow("cyrillic, any case") << QByteArrayList{"Ошибка", "ОШИБКА чтения", "ошибка"} << "оШиБкА"
                                            << false << false << "1 из 3" << QByteArray("Ошибка");
        QTest::newRow("absent") << mixed << "zebra" << false << false << "Не найдено" << QByteArray();
        QTest::newRow("bytes that are not UTF-8 around a match")
            << QByteArrayList{"\xff\xfe"
                              "абв\xc3",
                              "\xd0"}
            << "АБВ" << false << false << "1 из 1" << QByteArray("абв");
        QTest::newRow("bytes that are not UTF-8 match no character")
            << QByteArrayList{"\xff", "\xd0\xd0"} << "PID: 812 .$" << false << true << "Не найдено"
            << QByteArray();
        // The numbers "1. ", "2. " ... are part of the lines too.
        QTest::newRow("not over line ends")
            << QByteArrayList{"a", "b"} << "a\\s+2" << false << true << "Не найдено" << QByteArray();
    }

    void CountsMatchesInTheWholeLog() {
        QFETCH(QByteArrayList, texts);
        QFETCH(QString, pattern);
        QFETCH(bool, matchCase);
        QFETCH(bool, regex);
        QFETCH(QString, count);
        QFETCH(QByteArray, firstMatch);
        TVextrel window;
        for (const QByteArray& text : texts)
            send(window, text.toStdString());
        find(window, pattern, matchCase, regex);
        QCOMPARE(countText(window), count);
        QCOMPARE(QByteArray::fromStdString(selected(window)), firstMatch);
        QVERIFY(window.findBar()->StatusLabel->text().isEmpty());
    }

    void AnInvalidPatternSaysWhyInTheBar() {
        TVextrel window;
        send(window, "a(b");
        find(window, "a(b", false, true);
        QVERIFY(window.findBar()->StatusLabel->text().startsWith(QStringLiteral("Ошибка в выражении: ")));
        QVERIFY(window.findBar()->StatusLabel->text().contains(QStringLiteral("позиция 3")));
        QVERIFY(countText(window).isEmpty());
        QVERIFY(!MessageBox::lastShown());
        // The same text as a literal is found.
        window.findBar()->Regex->setChecked(false);
        QCOMPARE(countText(window), QStringLiteral("1 из 1"));
        QVERIFY(window.findBar()->StatusLabel->text().isEmpty());
    }

    // Opening the bar in a window of its first size, or showing a long error in it, leaves the window
    // as wide as it was: the options go below the field when one row would not fit, and beside it
    // when it would; in a narrow window, on two rows of their own.
    void TheBarFitsTheWindowAsSized() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int width = window.width();
        send(window, "a(b");
        find(window, "a(b", false, true);
        QVERIFY(!window.findBar()->StatusLabel->text().isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(window.width(), width);

        FindBar *bar = window.findBar();
        const auto rowOf = [bar](QWidget *item) {
            return item->mapTo(bar, QPoint(0, item->height() / 2)).y();
        };
        const auto inside = [bar](QWidget *item) {
            return bar->rect().contains(QRect(item->mapTo(bar, QPoint(0, 0)), item->size()));
        };
        QVERIFY(rowOf(bar->MatchCase) > bar->Field->geometry().bottom());
        const QList<QWidget *> row = {bar->Field, bar->NextButton, bar->MatchCase, bar->HideMatching,
                                      bar->CloseButton};
        for (QWidget *item : row)
            QVERIFY2(inside(item), qPrintable(item->objectName()));
        QVERIFY(bar->Field->width() >= 10 * bar->Field->fontMetrics().averageCharWidth());

        window.resize(1600, window.height());
        QTRY_COMPARE_WITH_TIMEOUT(rowOf(bar->MatchCase), rowOf(bar->Field), kDeadlineMs);
        QVERIFY(inside(bar->HideMatching));
        window.resize(width, window.height());
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(bar->MatchCase) > bar->Field->geometry().bottom(), kDeadlineMs);
        QCOMPARE(window.width(), width);
        QCOMPARE(rowOf(bar->OnlyMatching), rowOf(bar->MatchCase));

        // Narrower still, the filter's check boxes go below those of the pattern.
        window.resize(360, window.height());
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(bar->OnlyMatching) > rowOf(bar->MatchCase), kDeadlineMs);
        QVERIFY(window.width() < 420);
        for (QWidget *item : row)
            QVERIFY2(inside(item), qPrintable(item->objectName()));
    }

    // The status has a row of its own under the field, there only while it has something to say: at the
    // window's first size a long error in the pattern, the note of a search that went round and that of
    // lines given up read whole, on one row; without a status the bar is no higher than before.
    void TheStatusReadsWholeOnARowOfItsOwn_data() {
        QTest::addColumn<QByteArrayList>("texts");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("nexts"); // Find Next after typing
        QTest::addColumn<QString>("status");
        QTest::newRow("an error in the pattern")
            << QByteArrayList{"a(b"} << "a(b" << 0
            << "Ошибка в выражении: missing closing parenthesis (позиция 3)";
        QTest::newRow("a longer error") << QByteArrayList{"ab"} << "(?<=a+)b" << 0 << "Ошибка в выражении: ";
        QTest::newRow("the search went round") << QByteArrayList{"needle", "needle"} << "needle" << 2
                                               << "Достигнут конец журнала, продолжено с начала";
        QTest::newRow("went round, with a line given up")
            << QByteArrayList{QByteArray(30, 'a') + "!", "xyz", "xyz"} << "(a+)+$|xyz" << 2
            << "Достигнут конец журнала, продолжено с начала; Поиск неполон, пропущено строк: 1";
    }

    void TheStatusReadsWholeOnARowOfItsOwn() {
        QFETCH(QByteArrayList, texts);
        QFETCH(QString, pattern);
        QFETCH(int, nexts);
        QFETCH(QString, status);
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QSize size = window.size();
        for (const QByteArray& text : texts)
            send(window, text.toStdString());
        FindBar *bar = window.findBar();
        QLabel *label = bar->StatusLabel;
        QVERIFY(triggerAction(window, "Act_Find"));
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && !bar->isCounting(), kDeadlineMs);
        QCoreApplication::processEvents();
        const int barHeight = bar->height();
        QVERIFY(!label->isVisible());

        find(window, pattern, false, true);
        for (int i = 0; i < nexts; ++i) {
            QVERIFY(triggerAction(window, "Act_FindNext"));
            QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting() && !bar->isWorkerBusy(), kDeadlineMs);
        }
        QVERIFY2(label->text().startsWith(status),
                 qPrintable(label->text() + QStringLiteral(" / ") + countText(window)));
        const auto wholeInView = [&] {
            const QRect inBar(label->mapTo(bar, QPoint(0, 0)), label->size());
            const QRect inWindow(bar->mapTo(&window, QPoint(0, 0)), bar->size());
            return label->isVisible() && bar->rect().contains(inBar) && window.rect().contains(inWindow) &&
                   label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width() &&
                   label->heightForWidth(label->width()) <= label->height();
        };
        QTRY_VERIFY_WITH_TIMEOUT(wholeInView(), kDeadlineMs);
        QVERIFY(label->geometry().top() > bar->Field->geometry().bottom());
        QCOMPARE(window.size(), size);

        // In a window too narrow for it, the status wraps and still shows whole.
        window.resize(360, window.height());
        QTRY_VERIFY_WITH_TIMEOUT(
            label->width() < 360 && label->heightForWidth(label->width()) <= label->height() &&
                window.rect().contains(QRect(bar->mapTo(&window, QPoint(0, 0)), bar->size())),
            kDeadlineMs);
        window.resize(size);

        // Nothing to say: the row goes.
        bar->Regex->setChecked(false);
        bar->Field->setText(QStringLiteral("zebra"));
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        QVERIFY(label->text().isEmpty());
        QVERIFY(!label->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(bar->height(), barHeight, kDeadlineMs);
    }

    // The field takes the room its row has, the buttons and check boxes beside it keep their size.
    void TheFieldTakesTheRoomOfItsRow() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(triggerAction(window, "Act_Find"));
        FindBar *bar = window.findBar();
        for (const int width : {window.width(), 1600}) {
            window.resize(width, window.height());
            QTRY_COMPARE_WITH_TIMEOUT(bar->width(), window.centralWidget()->width(), kDeadlineMs);
            QCoreApplication::processEvents();
            // What is on the field's row besides it, at the size each asks for.
            int others = 0;
            int items = 0;
            for (QWidget *item : bar->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                if (item == bar->Field || !item->isVisible() || item == bar->StatusLabel ||
                    item->geometry().top() > bar->Field->geometry().bottom())
                    continue;
                QCOMPARE(item->width(), item->sizeHint().width());
                others += item->width();
                ++items;
            }
            const QMargins margins = bar->layout()->contentsMargins();
            QVERIFY2(bar->Field->width() >=
                         bar->width() - margins.left() - margins.right() - others - items * 6 - 1,
                     qPrintable(QString::number(bar->Field->width())));
        }
    }

    void NextAndPreviousGoRoundTheEnds() {
        TVextrel window;
        send(window, "needle one");
        send(window, "hay");
        send(window, "needle two, needle three");
        find(window, "needle");
        FindBar *bar = window.findBar();
        const LogTextViewPositions at{window};
        QCOMPARE(countText(window), QStringLiteral("1 из 3"));
        QCOMPARE(window.mmInf->anchorPosition(), at.lineStart(1) + 12);

        QVERIFY(triggerAction(window, "Act_FindNext"));
        QCOMPARE(countText(window), QStringLiteral("2 из 3"));
        QCOMPARE(window.mmInf->anchorPosition(), at.lineStart(3) + 12);
        QVERIFY(triggerAction(window, "Act_FindNext"));
        QCOMPARE(countText(window), QStringLiteral("3 из 3"));
        QVERIFY(bar->StatusLabel->text().isEmpty());
        QVERIFY(triggerAction(window, "Act_FindNext"));
        QCOMPARE(countText(window), QStringLiteral("1 из 3"));
        QCOMPARE(bar->StatusLabel->text(), QStringLiteral("Достигнут конец журнала, продолжено с начала"));
        QCOMPARE(window.mmInf->anchorPosition(), at.lineStart(1) + 12);

        QVERIFY(triggerAction(window, "Act_FindPrev"));
        QCOMPARE(countText(window), QStringLiteral("3 из 3"));
        QCOMPARE(bar->StatusLabel->text(), QStringLiteral("Достигнуто начало журнала, продолжено с конца"));
        QVERIFY(triggerAction(window, "Act_FindPrev"));
        QCOMPARE(countText(window), QStringLiteral("2 из 3"));
        QVERIFY(bar->StatusLabel->text().isEmpty());
        QCOMPARE(selected(window), std::string("needle"));

        // New messages join the count; the place of the current match stays.
        send(window, "needle four");
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("2 из 4"), kDeadlineMs);
    }

    // Matches that arrive after the pattern found none are counted with no place among them, until Next
    // or Previous goes to one; then the place is right. The same whether the count ran here or on the
    // worker, and whether they came after the count or while the search was out on the worker.
    void MatchesThatArriveLaterAreCountedWithoutAPlace_data() {
        QTest::addColumn<QString>("when");
        QTest::newRow("after the count, here") << "here";
        QTest::newRow("after the count, on the worker") << "worker";
        QTest::newRow("while the search is held on the worker") << "held";
    }

    void MatchesThatArriveLaterAreCountedWithoutAPlace() {
        QFETCH(QString, when);
        TVextrel window;
        FindBar *bar = window.findBar();
        std::optional<HeldWorker> worker;
        if (when != QStringLiteral("here"))
            worker.emplace(bar);
        send(window, "hay 1");
        send(window, "hay 2");
        QVERIFY(triggerAction(window, "Act_Find"));
        bar->Field->setText(QStringLiteral("needle"));
        const auto arrive = [&] {
            send(window, "needle a");
            send(window, "hay 3");
            send(window, "needle b, needle c");
        };
        if (worker) {
            QTRY_VERIFY_WITH_TIMEOUT(worker->arrived() == 1, kDeadlineMs); // the far search, at the gate
            if (when == QStringLiteral("held"))
                arrive();
            worker->release();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting() && !bar->isWorkerBusy(), kDeadlineMs);
        if (when != QStringLiteral("held")) {
            QCOMPARE(countText(window), QStringLiteral("Не найдено"));
            arrive();
        }
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("3 совпадения"), kDeadlineMs);
        QVERIFY(!bar->currentMatch());
        QVERIFY(!window.mmInf->hasSelection());

        const LogTextViewPositions at{window};
        QVERIFY(triggerAction(window, "Act_FindNext"));
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("1 из 3"), kDeadlineMs);
        QCOMPARE(window.mmInf->anchorPosition(), at.lineStart(3) + 12);
        QVERIFY(triggerAction(window, "Act_FindPrev"));
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("3 из 3"), kDeadlineMs);
        QCOMPARE(window.mmInf->anchorPosition(), at.lineStart(5) + 22);
    }

    // Once the user has put the caret somewhere, typing a pattern finds the first match at or after the
    // caret, Next the same and Previous the last one before it, going round either end; the match found
    // earlier no longer counts.
    void FindStartsFromTheCaret_data() {
        QTest::addColumn<QString>(
            "command"); // type, next, previous, or reopen (close the bar, open it again)
        QTest::addColumn<int>("caretLine");
        QTest::addColumn<int>("caretColumn"); // in the message's text
        QTest::addColumn<int>("matchLine");
        // Lines 1 to 5: needle 1, hay, needle 2, hay, needle 3.
        QTest::newRow("typing at the log's start") << "type" << 0 << 0 << 1;
        QTest::newRow("typing below the last match found") << "type" << 4 << 1 << 5;
        QTest::newRow("typing on a line between") << "type" << 2 << 0 << 3;
        QTest::newRow("typing at a match's start") << "type" << 3 << 0 << 3;
        QTest::newRow("typing just past a match's start") << "type" << 3 << 1 << 5;
        QTest::newRow("typing after the last match goes round") << "type" << 5 << 3 << 1;
        QTest::newRow("next from a line between") << "next" << 4 << 0 << 5;
        QTest::newRow("next at a match's start") << "next" << 3 << 0 << 3;
        QTest::newRow("next after the last match goes round") << "next" << 5 << 1 << 1;
        QTest::newRow("previous at a match's start") << "previous" << 3 << 0 << 1;
        QTest::newRow("previous from a line between") << "previous" << 4 << 2 << 3;
        QTest::newRow("previous at the log's start goes round") << "previous" << 0 << 0 << 5;
        QTest::newRow("opening the bar again") << "reopen" << 4 << 0 << 5;
    }

    void FindStartsFromTheCaret() {
        QFETCH(QString, command);
        QFETCH(int, caretLine);
        QFETCH(int, caretColumn);
        QFETCH(int, matchLine);
        TVextrel window;
        for (const char *text : {"needle 1", "hay", "needle 2", "hay", "needle 3"})
            send(window, text);
        const LogTextViewPositions at{window};
        // A match found before the caret moved: hay on line 2, or needle on line 1.
        find(window, command == QStringLiteral("type") ? QStringLiteral("hay") : QStringLiteral("needle"));
        QVERIFY(window.mmInf->hasSelection());
        if (command == QStringLiteral("reopen"))
            window.findBar()->close();
        const std::size_t column = caretLine == 0 ? 0 : 12 + static_cast<std::size_t>(caretColumn);
        window.mmInf->setCursorPosition(at.lineStart(static_cast<std::size_t>(caretLine)) + column);
        if (command == QStringLiteral("type"))
            window.findBar()->Field->setText(QStringLiteral("needle"));
        else if (command == QStringLiteral("reopen"))
            QVERIFY(triggerAction(window, "Act_Find"));
        else
            QVERIFY(
                triggerAction(window, command == QStringLiteral("next") ? "Act_FindNext" : "Act_FindPrev"));
        QTRY_VERIFY_WITH_TIMEOUT(!window.findBar()->isCounting(), kDeadlineMs);
        QCOMPARE(selected(window), std::string("needle"));
        QCOMPARE(window.mmInf->anchorPosition(), at.lineStart(static_cast<std::size_t>(matchLine)) + 12);
        QCOMPARE(countText(window), QStringLiteral("%1 из 3").arg((matchLine + 1) / 2));
    }

    // What a search finds goes to the middle of the view, with the lines after it in view, unless it is
    // already well inside the view; at the log's end the view shows the end.
    void AMatchIsShownInTheMiddleOfTheView_data() {
        QTest::addColumn<QString>("place"); // of the match, against the view before the search
        QTest::addColumn<bool>("moves");
        QTest::newRow("below the view") << "below" << true;
        QTest::newRow("above the view, going round") << "above" << true;
        QTest::newRow("on the view's last row") << "last row" << true;
        QTest::newRow("on the view's first row") << "first row" << true;
        QTest::newRow("in the middle of the view") << "middle" << false;
        QTest::newRow("a few rows below the top") << "near the top" << false;
        QTest::newRow("the log's last line") << "end" << false;
    }

    void AMatchIsShownInTheMiddleOfTheView() {
        QFETCH(QString, place);
        QFETCH(bool, moves);
        constexpr std::size_t kLines = 300;
        constexpr std::size_t kTop = 100;
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (std::size_t i = 1; i <= kLines; ++i)
            send(window, "item " + std::to_string(i) + " end");
        QVERIFY(triggerAction(window, "Act_Find"));
        QCoreApplication::processEvents(); // the bar takes its room from the view
        LogTextView *view = window.mmInf;
        view->applyPendingChanges();
        const vextrel::LogText& text = view->logText();
        if (place == QStringLiteral("end")) {
            view->setCursorPosition(text.size());
        } else {
            view->verticalScrollBar()->setValue(static_cast<int>(text.lineStart(kTop)));
            view->setCursorPosition(text.lineStart(kTop));
        }
        const std::size_t top = view->firstVisibleLine();
        const std::size_t rows = view->lastVisibleLine() - top + 1;
        QVERIFY(rows >= 8);
        // At the end, the last row is the empty line after the last message.
        const std::size_t lastLine = text.lineCount() - 1;
        QCOMPARE(place == QStringLiteral("end") ? view->lastVisibleLine() : top,
                 place == QStringLiteral("end") ? lastLine : kTop);
        const std::size_t target = place == QStringLiteral("below")          ? kTop + rows + 50
                                   : place == QStringLiteral("above")        ? 20
                                   : place == QStringLiteral("last row")     ? kTop + rows - 1
                                   : place == QStringLiteral("first row")    ? kTop
                                   : place == QStringLiteral("middle")       ? kTop + rows / 2
                                   : place == QStringLiteral("near the top") ? kTop + 2
                                                                             : kLines;

        window.findBar()->Field->setText(QStringLiteral("item %1 end").arg(target));
        QTRY_VERIFY_WITH_TIMEOUT(!window.findBar()->isCounting(), kDeadlineMs);
        QCOMPARE(text.lineOf(view->anchorPosition()), target);
        const std::size_t first = view->firstVisibleLine();
        const std::size_t last = view->lastVisibleLine();
        QVERIFY(first <= target && target <= last);
        QCOMPARE(last - first + 1, rows);
        if (place == QStringLiteral("end")) {
            QCOMPARE(last, lastLine);
        } else {
            QVERIFY2(target < last - 1,
                     qPrintable(QStringLiteral("%1 of %2..%3").arg(target).arg(first).arg(last)));
            if (moves)
                QVERIFY2(std::abs(static_cast<long>(target - first) - static_cast<long>(last - target)) <= 1,
                         qPrintable(QStringLiteral("%1 of %2..%3").arg(target).arg(first).arg(last)));
        }
        if (!moves)
            QCOMPARE(first, top);
    }

    void KeysOfTheBar() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        send(window, "x1");
        send(window, "x2");
        QTest::keyClick(window.mmInf, Qt::Key_F, Qt::ControlModifier);
        FindBar *bar = window.findBar();
        QVERIFY(bar->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(bar->Field->hasFocus(), kDeadlineMs);
        // Search as you type.
        QTest::keyClicks(bar->Field, "x");
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("1 из 2"), kDeadlineMs);
        QTest::keyClick(bar->Field, Qt::Key_Return);
        QCOMPARE(countText(window), QStringLiteral("2 из 2"));
        QTest::keyClick(bar->Field, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(countText(window), QStringLiteral("1 из 2"));
        QTest::keyClick(bar->Field, Qt::Key_F3);
        QCOMPARE(countText(window), QStringLiteral("2 из 2"));
        QTest::keyClick(bar->Field, Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(countText(window), QStringLiteral("1 из 2"));
        QTest::keyClick(bar->Field, Qt::Key_Escape);
        QVERIFY(!bar->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(window.mmInf->hasFocus(), kDeadlineMs);
        QCOMPARE(selected(window), std::string("x"));
    }

    void MatchesOnScreenAreHighlighted() {
        TVextrel window;
        window.resize(600, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        send(window, "a needle and another needle");
        const QColor highlight(255, 225, 80);
        const auto highlighted = [&window, highlight] {
            const QImage image = window.mmInf->viewport()->grab().toImage();
            int pixels = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    pixels += QColor(image.pixel(x, y)) == highlight;
            return pixels;
        };
        QCOMPARE(highlighted(), 0);
        find(window, "needle");
        window.mmInf->viewport()->repaint();
        // One match is selected (drawn as the selection), the other highlighted.
        QTRY_VERIFY_WITH_TIMEOUT(highlighted() > 0, kDeadlineMs);
        QTest::keyClick(window.findBar()->Field, Qt::Key_Escape);
        window.mmInf->viewport()->repaint();
        QTRY_COMPARE_WITH_TIMEOUT(highlighted(), 0, kDeadlineMs);
    }

    void FilterShowsWholeEntriesAndLosesNothing_data() {
        QTest::addColumn<bool>("header");
        QTest::addColumn<bool>("separator");
        QTest::newRow("plain lines") << false << false;
        QTest::newRow("header layout") << true << false;
        QTest::newRow("separator") << false << true;
        QTest::newRow("both") << true << true;
    }

    void FilterShowsWholeEntriesAndLosesNothing() {
        QFETCH(bool, header);
        QFETCH(bool, separator);
        TVextrel window;
        window.Act_ToCaption->setChecked(header);
        window.Act_Splitter->setChecked(separator);
        send(window, "keep a");
        send(window, "drop b");
        send(window, "keep c");
        const std::string all = viewBytes(window);
        const std::string sep = separator ? std::string(80, '-') + "\r\n" : std::string();
        const auto entry = [&](int n, const std::string& text) {
            const std::string prefix = std::to_string(n) + ". PID: 812 ";
            return (header ? "\r\n" + prefix + "\r\n" + text + "\r\n" : prefix + text + "\r\n") + sep;
        };

        find(window, "keep");
        window.findBar()->OnlyMatching->setChecked(true);
        QCOMPARE(viewBytes(window), entry(1, "keep a") + entry(3, "keep c"));
        QCOMPARE(window.findBar()->ShownLabel->text(), QStringLiteral("показано 2 из 3"));
        QCOMPARE(countText(window), QStringLiteral("1 из 2"));

        // Arrivals meanwhile: matching ones appear, the others are held back, none lost.
        send(window, "drop d");
        send(window, "keep e");
        QCOMPARE(viewBytes(window), entry(1, "keep a") + entry(3, "keep c") + entry(5, "keep e"));
        QTRY_COMPARE_WITH_TIMEOUT(window.findBar()->ShownLabel->text(), QStringLiteral("показано 3 из 5"),
                                  kDeadlineMs);

        window.findBar()->HideMatching->setChecked(true);
        QVERIFY(!window.findBar()->OnlyMatching->isChecked());
        QCOMPARE(viewBytes(window), std::string(kInitialView) + entry(2, "drop b") + entry(4, "drop d"));

        QVERIFY(triggerAction(window, "Act_ShowAll"));
        QVERIFY(!window.findBar()->HideMatching->isChecked());
        QCOMPARE(viewBytes(window), all + entry(4, "drop d") + entry(5, "keep e"));
        QVERIFY(window.findBar()->ShownLabel->text().isEmpty());
    }

    // The level filter shows the entries of at least its level, with the pattern and process filters.
    void LevelFilterCombinesWithTheOthers_data() {
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("onlyMatching");
        QTest::addColumn<bool>("hide813");
        QTest::addColumn<QList<int>>("shown");
        QTest::newRow("warnings and errors") << 1 << QString() << false << QList<int>{2, 3, 4, 6};
        QTest::newRow("only errors") << 2 << QString() << false << QList<int>{3, 4};
        QTest::newRow("only errors, matching keep") << 2 << QStringLiteral("keep") << false << QList<int>{4};
        QTest::newRow("warnings, a process hidden") << 1 << QString() << true << QList<int>{2, 3, 6};
        QTest::newRow("matching keep, every level")
            << 0 << QStringLiteral("keep") << false << QList<int>{1, 2, 4, 5, 6};
    }

    void LevelFilterCombinesWithTheOthers() {
        QFETCH(int, choice);
        QFETCH(QString, onlyMatching);
        QFETCH(bool, hide813);
        QFETCH(QList<int>, shown);
        TVextrel window;
        const auto withLevel = [](const char *text, std::uint32_t pid, std::uint8_t level) {
            vextrel::LogMessage message(pid, text);
            message.fields = vextrel::MessageFields{};
            message.fields->level = level;
            return message;
        };
        window.GetWMCopyData(withLevel("keep debug", kPid, 0));
        window.GetWMCopyData(withLevel("keep warning", kPid, 2));
        window.GetWMCopyData(withLevel("drop error", kPid, 3));
        window.GetWMCopyData(withLevel("keep fatal", 813, 4));
        send(window, "keep plain");
        vextrel::LogMessage syslogWarning(kPid, "keep syslog warning");
        syslogWarning.severity = 4;
        window.GetWMCopyData(syslogWarning);
        const QStringList texts = {"keep debug", "keep warning", "drop error",
                                   "keep fatal", "keep plain",   "keep syslog warning"};
        const std::string all = viewBytes(window);

        FindBar *bar = window.findBar();
        QCOMPARE(bar->LevelFilter->count(), 3);
        QCOMPARE(bar->LevelFilter->itemText(0), QStringLiteral("Все уровни"));
        QCOMPARE(bar->LevelFilter->itemText(1), QStringLiteral("Предупреждения и ошибки"));
        QCOMPARE(bar->LevelFilter->itemText(2), QStringLiteral("Только ошибки"));
        if (!onlyMatching.isEmpty()) {
            find(window, onlyMatching);
            bar->OnlyMatching->setChecked(true);
        }
        if (hide813)
            QVERIFY(bar->hideProcess(viewBytes(window).find("keep fatal")));
        bar->LevelFilter->setCurrentIndex(2);
        bar->LevelFilter->setCurrentIndex(choice);
        QTRY_VERIFY_WITH_TIMEOUT(!window.document().entries().isRebuilding(), kDeadlineMs);

        std::string expected;
        for (const int n : shown)
            expected += std::to_string(n) + ". PID: " + (n == 4 ? "813 " : "812 ") +
                        texts[n - 1].toStdString() + "\r\n";
        QCOMPARE(viewBytes(window), expected);

        // Show all takes the level filter back too.
        QVERIFY(triggerAction(window, "Act_ShowAll"));
        QCOMPARE(bar->LevelFilter->currentIndex(), 0);
        QCOMPARE(viewBytes(window), all);
    }

    void OnlyOrHideAProcess_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("shown");
        QTest::newRow("only") << "Act_OnlyProcess"
                              << "1. PID: 7 a\r\n3. PID: 7 c\r\n5. PID: 7 e\r\n";
        QTest::newRow("hide") << "Act_HideProcess"
                              << QString(kInitialView) + "2. PID: 8 b\r\n4. PID: 9 d\r\n6. PID: 8 f\r\n";
    }

    void OnlyOrHideAProcess() {
        QFETCH(QString, command);
        QFETCH(QString, shown);
        TVextrel window;
        send(window, "a", 7);
        send(window, "b", 8);
        send(window, "c", 7);
        send(window, "d", 9);
        // The caret on process 7's line: the command then names it.
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(3) + 3);
        QVERIFY(triggerAction(window, command.toLatin1().constData()));
        send(window, "e", 7);
        send(window, "f", 8);
        QCOMPARE(QString::fromStdString(viewBytes(window)), shown);
        QCOMPARE(window.document().entries().messageCount(), std::size_t{6});
        QVERIFY(triggerAction(window, "Act_ShowAll"));
        QCOMPARE(window.mmInf->logText().lineCount(), std::size_t{8});
    }

    void ProcessFiltersCombineFromTheContextMenu() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        send(window, "a", 7);
        send(window, "b", 8);
        send(window, "c", 9);
        // A right click on the first line, which has no sender.
        window.mmInf->setCursorPosition(0);
        QWidget *viewport = window.mmInf->viewport();
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 4),
                                viewport->mapToGlobal(QPoint(20, 4)));
        QApplication::sendEvent(viewport, &event);
        QTRY_VERIFY_WITH_TIMEOUT(window.PopupActionBar->isVisible(), kDeadlineMs);
        QVERIFY(!window.Act_OnlyProcess->isEnabled());
        window.PopupActionBar->hide();
        QTRY_VERIFY_WITH_TIMEOUT(window.Act_OnlyProcess->isEnabled(), kDeadlineMs);

        // The second line (process 7), chosen from the menu opened on it; the caret stays elsewhere.
        QVERIFY(chooseFromContextMenu(window, window.Act_HideProcess));
        QTRY_COMPARE_WITH_TIMEOUT(viewBytes(window),
                                  std::string(kInitialView) + "2. PID: 8 b\r\n3. PID: 9 c\r\n", kDeadlineMs);
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(2)); // c's line now
        QVERIFY(triggerAction(window, "Act_HideProcess"));
        QCOMPARE(viewBytes(window), std::string(kInitialView) + "2. PID: 8 b\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(window.findBar()->ShownLabel->text(), QStringLiteral("показано 1 из 3"),
                                  kDeadlineMs);
    }

    void ReadOnlyWhileFiltered() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        send(window, "a", 7);
        send(window, "b", 8);
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(1));
        QVERIFY(triggerAction(window, "Act_OnlyProcess"));
        QVERIFY(window.mmInf->isReadOnly());
        const std::string shown = viewBytes(window);
        window.mmInf->setFocus();
        window.mmInf->selectAll();
        QTest::keyClicks(window.mmInf, "typed");
        QTest::keyClick(window.mmInf, Qt::Key_Backspace);
        QTest::keyClick(window.mmInf, Qt::Key_Return);
        QTest::keyClick(window.mmInf, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(viewBytes(window), shown);

        QVERIFY(triggerAction(window, "Act_ShowAll"));
        QVERIFY(!window.mmInf->isReadOnly());
        window.mmInf->setCursorPosition(window.mmInf->logText().size());
        QTest::keyClicks(window.mmInf, "typed");
        QVERIFY(viewBytes(window).ends_with("typed"));
        // A typed line belongs to the entry above: filtering by that process keeps it.
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(2));
        QVERIFY(triggerAction(window, "Act_OnlyProcess"));
        QCOMPARE(viewBytes(window), std::string("2. PID: 8 b\r\ntyped"));
    }

    void SaveAndClearActOnTheWholeLog() {
        TVextrel window;
        TempFolder folder;
        send(window, "a", 7);
        send(window, "b", 8);
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(1));
        QVERIFY(triggerAction(window, "Act_OnlyProcess"));
        const std::string whole = wholeBytes(window);
        QVERIFY(whole != viewBytes(window));

        const std::string path = folder.file("saved.txt");
        FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(path), 1});
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(waitForSave(window));
        QFile saved(QString::fromStdString(path));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll().toStdString(), whole);

        QVERIFY(triggerAction(window, "Act_Clear"));
        QCOMPARE(wholeBytes(window), std::string());
        QCOMPARE(viewBytes(window), std::string());
        QCOMPARE(window.intake().MessageCount(), 0);
        // The filter stays: the next message from another process is kept but not shown.
        send(window, "c", 8);
        send(window, "d", 7);
        QCOMPARE(viewBytes(window), std::string("2. PID: 7 d\r\n"));
        QCOMPARE(wholeBytes(window), std::string("1. PID: 8 c\r\n2. PID: 7 d\r\n"));
    }

    // Clear keeps the entry index's memory for the next log; a while later, what that log did not take
    // goes back.
    void ClearGivesTheOldLogsIndexMemoryBackLater() {
        TVextrel window;
        for (int i = 0; i < 150000; ++i)
            send(window, "x");
        const std::size_t filled = window.document().entries().bookkeepingMemory();
        QVERIFY(filled >= 150000 * vextrel::EntryIndex::kBytesPerEntry);
        QVERIFY(triggerAction(window, "Act_Clear"));
        QCOMPARE(window.document().entries().bookkeepingMemory(), filled);
        send(window, "a");
        auto *const release = window.findChild<QTimer *>(QStringLiteral("releaseAfterClear"));
        QVERIFY(release && release->isActive());
        QCOMPARE(release->intervalAsDuration(), vextrel::BlockPool::kKeepSpare);
        release->start(0); // its time has come
        QTRY_VERIFY_WITH_TIMEOUT(window.document().entries().bookkeepingMemory() < 1024, kDeadlineMs);
        QCOMPARE(wholeBytes(window), std::string("1. PID: 812 a\r\n"));
    }

    // The worker's results are right whatever arrives meanwhile: a count, and a filter built piece by
    // piece, while messages keep coming; the filtered view holds every shown entry, in order.
    void WorkOnTheWorkerLosesNothingWhileMessagesArrive_data() {
        QTest::addColumn<QString>("filter"); // a checkbox of the bar, or empty for a count alone
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("count");
        QTest::newRow("count") << ""
                               << ""
                               << "1 из 6";
        QTest::newRow("only matching")
            << "OnlyMatching"
            << "1. PID: 812 keep 1\r\n3. PID: 812 keep 3\r\n5. PID: 812 keep 5\r\n"
               "7. PID: 812 keep 7\r\n9. PID: 812 keep 9\r\n11. PID: 812 keep 11\r\n"
            << "1 из 6";
        QTest::newRow("hide matching")
            << "HideMatching"
            << QString(kInitialView) +
                   "2. PID: 812 drop 2\r\n4. PID: 812 drop 4\r\n6. PID: 812 drop 6\r\n8. PID: 812 drop 8\r\n"
                   "10. PID: 812 drop 10\r\n12. PID: 812 drop 12\r\n"
            << "Не найдено";
    }

    void WorkOnTheWorkerLosesNothingWhileMessagesArrive() {
        QFETCH(QString, filter);
        QFETCH(QString, shown);
        QFETCH(QString, count);
        TVextrel window;
        FindBar *bar = window.findBar();
        HeldWorker worker(bar);
        int n = 0;
        const auto sendNext = [&] {
            ++n;
            send(window, (n % 2 ? "keep " : "drop ") + std::to_string(n));
        };
        while (n < 6)
            sendNext();
        QVERIFY(triggerAction(window, "Act_Find"));
        bar->Field->setText(QStringLiteral("keep"));
        if (!filter.isEmpty())
            bar->findChild<QCheckBox *>(filter)->setChecked(true);
        QVERIFY(bar->isWorkerBusy());
        // One job at a time comes out; messages arrive between them. Each released job is back before
        // the next message: the job after it waits at the gate, or none is left.
        int released = 0;
        while (n < 12) {
            sendNext();
            worker.release(1);
            ++released;
            QTRY_VERIFY_WITH_TIMEOUT(worker.arrived() > released || !bar->isWorkerBusy(), kDeadlineMs);
        }
        worker.release();
        QTRY_VERIFY_WITH_TIMEOUT(!window.document().entries().isRebuilding(), kDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        QVERIFY(!bar->isWorkerBusy());
        if (!filter.isEmpty())
            QCOMPARE(QString::fromStdString(viewBytes(window)), shown);
        QCOMPARE(countText(window), count);
        QCOMPARE(window.document().entries().messageCount(), std::size_t{12});
    }

    // A job cancelled while the worker holds it comes back stale and is dropped: typing a new pattern,
    // Escape, Clear, and an edit of the log each cancel the count or the filter under way.
    void CancelledWorkIsDropped_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("typing") << "typing";
        QTest::newRow("escape") << "escape";
        QTest::newRow("escape in the filter") << "escape in the filter";
        QTest::newRow("clear") << "clear";
        QTest::newRow("clear in the filter") << "clear in the filter";
        QTest::newRow("edit") << "edit";
    }

    void CancelledWorkIsDropped() {
        QFETCH(QString, action);
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        FindBar *bar = window.findBar();
        HeldWorker worker(bar);
        send(window, "alpha beta");
        send(window, "alpha");
        send(window, "beta");
        const std::string all = viewBytes(window);
        QVERIFY(triggerAction(window, "Act_Find"));
        bar->Field->setText(QStringLiteral("alpha"));
        const bool filtering = action.endsWith(QStringLiteral("in the filter"));
        if (filtering)
            bar->OnlyMatching->setChecked(true);
        QVERIFY(bar->isWorkerBusy());

        QString expectedCount;
        std::string expectedView = all;
        if (action == QStringLiteral("typing")) {
            QTest::keyClick(bar->Field, Qt::Key_Backspace);
            bar->Field->setText(QStringLiteral("beta"));
            expectedCount = QStringLiteral("1 из 2");
        } else if (action.startsWith(QStringLiteral("escape"))) {
            QTest::keyClick(bar->Field, Qt::Key_Escape);
            QVERIFY(!bar->isOpen());
            QVERIFY(!window.document().entries().isFiltered());
            expectedCount = QStringLiteral("1 из 2"); // counted again when the bar opens again
        } else if (action.startsWith(QStringLiteral("clear"))) {
            QVERIFY(triggerAction(window, "Act_Clear"));
            send(window, "alpha after");
            expectedView = viewBytes(window);
            expectedCount = QStringLiteral("1 из 1");
        } else {
            window.mmInf->setCursorPosition(0);
            QTest::keyClicks(window.mmInf, "alpha ");
            expectedView = "alpha " + all;
            expectedCount = QStringLiteral("2 из 3"); // the new match is before the selected one
        }
        QVERIFY(!bar->isWorkerBusy() || !filtering || action.startsWith(QStringLiteral("clear")));
        worker.release();
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isWorkerBusy(), kDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        QVERIFY(!window.document().entries().isRebuilding());
        if (!filtering || action.startsWith(QStringLiteral("escape")))
            QCOMPARE(viewBytes(window), expectedView);
        if (!bar->isOpen()) {
            QVERIFY(triggerAction(window, "Act_Find"));
            QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        }
        if (action.startsWith(QStringLiteral("clear")))
            bar->findNext(); // Clear took the selected match with it
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), expectedCount, kDeadlineMs);
    }

    void FindHasTheThemesIconOrABundledOne() {
        TVextrel window;
        const QIcon icon = window.Act_Find->icon();
        QVERIFY(!icon.isNull());
        if (!QIcon::hasThemeIcon(QStringLiteral("edit-find")))
            QCOMPARE(icon.pixmap(16).toImage(),
                     QIcon(QString::fromLatin1(Pictures::FindImage)).pixmap(16).toImage());
    }

    // Where the next match is beyond a short distance, the search goes to the worker and its match is
    // selected when it comes back, wrapping round either end as before.
    void FarSearchesRunOnTheWorker() {
        TVextrel window;
        FindBar *bar = window.findBar();
        HeldWorker worker(bar);
        send(window, "needle one");
        send(window, "hay");
        send(window, "needle two");
        const vextrel::LogText& text = window.mmInf->logText();
        QVERIFY(triggerAction(window, "Act_Find"));
        bar->Field->setText(QStringLiteral("needle"));
        QVERIFY(bar->isWorkerBusy());
        QVERIFY(!bar->currentMatch());
        worker.release();
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("1 из 2"), kDeadlineMs);
        QCOMPARE(window.mmInf->anchorPosition(), text.lineStart(1) + 12);

        struct Step {
            bool next;
            const char *count;
            std::size_t line;
            QString note;
        };
        const Step steps[] = {
            {true, "2 из 2", 3, {}},
            {true, "1 из 2", 1, QStringLiteral("Достигнут конец журнала, продолжено с начала")},
            {false, "2 из 2", 3, QStringLiteral("Достигнуто начало журнала, продолжено с конца")},
            {false, "1 из 2", 1, {}},
        };
        for (const Step& step : steps) {
            if (step.next)
                bar->findNext();
            else
                bar->findPrevious();
            QVERIFY(bar->isWorkerBusy());
            QTRY_COMPARE_WITH_TIMEOUT(countText(window), QString::fromUtf8(step.count), kDeadlineMs);
            QCOMPARE(window.mmInf->anchorPosition(), text.lineStart(step.line) + 12);
            QCOMPARE(selected(window), std::string("needle"));
            QCOMPARE(bar->StatusLabel->text(), step.note);
        }

        // Not there at all: nothing selected, the caret where the search began (the last match's start).
        bar->Field->setText(QStringLiteral("zebra"));
        QVERIFY(bar->isWorkerBusy());
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("Не найдено"), kDeadlineMs);
        QVERIFY(!window.mmInf->hasSelection());
        QCOMPARE(window.mmInf->cursorPosition(), text.lineStart(1) + 12);
    }

    // A line on which PCRE2 stops (its JIT's stack, or a match that backtracks without end) is given up
    // alone: the other lines' matches are counted and filtered, and the bar says how many lines it gave
    // up, instead of taking them for lines without a match.
    void ALineOverALimitIsGivenUpAloneAndReported_data() {
        QTest::addColumn<QByteArray>("hard");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("status");
        QTest::newRow("long repeat within the stack") << QByteArray(1500, 'x') << "(x|y)*z"
                                                      << "показано 1000 из 1001" << QString();
        QTest::newRow("backtracking without end")
            << QByteArray(30, 'a') + "!"
            << "(a+)+$|xyz"
            << "показано 1001 из 1001"
            << "Поиск неполон, пропущено строк: 1; Фильтр неполон, показаны непроверенные записи: 1";
    }

    void ALineOverALimitIsGivenUpAloneAndReported() {
        QFETCH(QByteArray, hard);
        QFETCH(QString, pattern);
        QFETCH(QString, shown);
        QFETCH(QString, status);
        TVextrel window;
        send(window, hard.toStdString());
        for (int i = 0; i < 1000; ++i)
            send(window, "xyz " + std::to_string(i));
        find(window, pattern, false, true);
        FindBar *bar = window.findBar();
        QCOMPARE(countText(window), QStringLiteral("1 из 1000"));
        QCOMPARE(selected(window), std::string("xyz"));
        bar->OnlyMatching->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(!window.document().entries().isRebuilding(), kDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        QCOMPARE(bar->ShownLabel->text(), shown);
        QCOMPARE(countText(window), QStringLiteral("1 из 1000"));
        QCOMPARE(bar->StatusLabel->text(), status);
    }

    void TheNotesOfAnIncompleteSearchGoThroughTheTranslator() {
        const vextrel_test::MarkingTranslator translator;
        TVextrel window;
        send(window, std::string(30, 'a') + "!");
        send(window, "xyz");
        find(window, QStringLiteral("(a+)+$|xyz"), false, true);
        window.findBar()->OnlyMatching->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(!window.document().entries().isRebuilding(), kDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!window.findBar()->isCounting(), kDeadlineMs);
        using vextrel_test::MarkingTranslator;
        QCOMPARE(window.findBar()->StatusLabel->text(),
                 MarkingTranslator::marked(QStringLiteral("Поиск неполон, пропущено строк: 1")) +
                     QStringLiteral("; ") +
                     MarkingTranslator::marked(
                         QStringLiteral("Фильтр неполон, показаны непроверенные записи: 1")));
    }

    // The highlights the window cannot find within a frame's bound (a pattern that backtracks long on a
    // line) are left to the worker and drawn when it answers; the window highlights the rest itself.
    void HighlightsTooCostlyForTheWindowComeFromTheWorker() {
        TVextrel window;
        window.resize(600, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        FindBar *bar = window.findBar();
        // (a+)+$ takes half a million steps at the first start of these lines: more than the window
        // gives a line, less than the worker does.
        for (int i = 0; i < 3; ++i)
            send(window, std::string(18, 'a') + "! needle");
        send(window, "plain needle");
        const QColor highlight(255, 225, 80);
        const auto highlighted = [&window, highlight] {
            window.mmInf->viewport()->repaint();
            const QImage image = window.mmInf->viewport()->grab().toImage();
            int pixels = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    pixels += QColor(image.pixel(x, y)) == highlight;
            return pixels;
        };
        HeldWorker worker(bar);
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(4)); // the plain line
        QVERIFY(triggerAction(window, "Act_Find"));
        bar->Regex->setChecked(true);
        bar->Field->setText(QStringLiteral("(a+)+$|needle"));
        QVERIFY(bar->isWorkerBusy());
        // Only the plain line's needle, while the worker is held.
        const int byTheWindow = highlighted();
        QVERIFY(byTheWindow > 0);
        worker.release();
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        QCOMPARE(countText(window), QStringLiteral("4 из 4"));
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isWorkerBusy(), kDeadlineMs);
        // The plain line's needle is the current match now, drawn as the selection; the three others
        // are highlighted from what the worker found.
        QTRY_VERIFY_WITH_TIMEOUT(highlighted() > 2 * byTheWindow, kDeadlineMs);
        QVERIFY(bar->StatusLabel->text().isEmpty());
    }

    // However long the search out on the worker would take (here most of a minute), each of these ends
    // it at once, and the next search is answered.
    void EveryWayOfLeavingASearchStopsTheWorker_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("typing") << "typing";
        QTest::newRow("escape") << "escape";
        QTest::newRow("close button") << "close button";
        QTest::newRow("clear") << "clear";
    }

    void EveryWayOfLeavingASearchStopsTheWorker() {
        QFETCH(QString, action);
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        FindBar *bar = window.findBar();
        // (a|aa)+b tries some 300,000 ways at the first start of each of these lines, and about as many
        // at the others together, to match nowhere: tens of milliseconds a line.
        for (int i = 0; i < 1000; ++i)
            send(window, std::string(27, 'a') + "!b");
        send(window, "needle");
        bar->setWorkSizes(0, 1, 1); // every search on the worker: the next one waits for it to be free
        find(window, QString(), false, true);
        bar->Field->setText(QStringLiteral("(a|aa)+b"));
        QVERIFY(bar->isWorkerBusy());
        QVERIFY(bar->isCounting());
        if (action == QStringLiteral("escape")) {
            QTest::keyClick(bar->Field, Qt::Key_Escape);
        } else if (action == QStringLiteral("close button")) {
            bar->CloseButton->click();
        } else if (action == QStringLiteral("clear")) {
            QVERIFY(triggerAction(window, "Act_Clear"));
            send(window, "needle");
        }
        QVERIFY(!bar->isWorkerBusy() || action == QStringLiteral("typing"));
        QVERIFY(triggerAction(window, "Act_Find"));
        bar->Regex->setChecked(false);
        bar->Field->setText(QStringLiteral("needle"));
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        QCOMPARE(countText(window), QStringLiteral("1 из 1"));
        QCOMPARE(selected(window), std::string("needle"));
    }

    // A word that is not there is gone through once: the far search that does not find it also says
    // there is nothing to count, and no count follows it on the worker.
    void AnAbsentWordTakesOnePassOverTheLog() {
        TVextrel window;
        FindBar *bar = window.findBar();
        for (int i = 0; i < 100; ++i)
            send(window, "hay " + std::to_string(i));
        bar->setWorkSizes(0, 1, 1);
        auto jobs = std::make_shared<std::atomic<int>>(0);
        bar->setWorkerGate([jobs] { ++*jobs; });
        QVERIFY(triggerAction(window, "Act_Find"));
        bar->Field->setText(QStringLiteral("needle"));
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
        QCOMPARE(countText(window), QStringLiteral("Не найдено"));
        QCOMPARE(jobs->load(), 1);
        // A match that comes later is counted: the far search's answer covered only what was there.
        send(window, "needle");
        QTRY_COMPARE_WITH_TIMEOUT(countText(window), QStringLiteral("1 совпадение"), kDeadlineMs);
    }

    void EscapeInTheLogClosesTheBar() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        send(window, "x1");
        // Closed: Escape in the log changes nothing.
        window.mmInf->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(window.mmInf->hasFocus(), kDeadlineMs);
        const std::size_t caret = window.mmInf->cursorPosition();
        QTest::keyClick(window.mmInf, Qt::Key_Escape);
        QVERIFY(!window.findBar()->isVisible());
        QCOMPARE(window.mmInf->cursorPosition(), caret);
        QCOMPARE(viewBytes(window), std::string(kInitialView) + "1. PID: 812 x1\r\n");

        find(window, "x");
        QVERIFY(window.findBar()->isVisible());
        window.mmInf->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(window.mmInf->hasFocus(), kDeadlineMs);
        QTest::keyClick(window.mmInf, Qt::Key_Escape);
        QVERIFY(!window.findBar()->isVisible());
        QVERIFY(window.mmInf->hasFocus());
    }

    void OverlayHidesTheBarAndKeepsTheFilter() {
        TVextrel window;
        window.setTrayAvailableForTest(false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        send(window, "keep");
        send(window, "drop");
        find(window, "keep");
        window.findBar()->OnlyMatching->setChecked(true);
        QVERIFY(window.findBar()->isVisible());
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(!window.findBar()->isVisible());
        QVERIFY(triggerAction(window, "Act_Find"));
        QVERIFY(!window.findBar()->isVisible());
        send(window, "drop again");
        QCOMPARE(viewBytes(window), std::string("1. PID: 812 keep\r\n"));
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(window.findBar()->isVisible());
    }

private:
    // Line starts of the view's text, named for readability.
    struct LogTextViewPositions {
        const TVextrel& window;
        std::size_t lineStart(std::size_t line) const { return window.mmInf->logText().lineStart(line); }
    };
};

QTEST_MAIN(FindTest)
#include "FindTest.moc"
