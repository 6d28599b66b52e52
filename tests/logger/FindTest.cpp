// The find bar and the filters: finding, counting and highlighting in the log, filtering whole entries
// by pattern and by process, and the tooltip that names a line's sender.

#include "logger/FileDialog.h"
#include "logger/FindBar.h"
#include "logger/MessageBox.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <string>

using namespace vextrel_test;

class FindTest : public QObject {
    Q_OBJECT

    static constexpr std::uint32_t kPid = 812;

    std::unique_ptr<PrivateRuntimeDir> m_runtimeDir;

    static void send(TVextrel& window, const std::string& text, std::uint32_t pid = kPid) {
        window.GetWMCopyData({pid, text});
    }
    static QString countText(TVextrel& window) { return window.findBar()->CountLabel->text(); }
    static std::string selected(TVextrel& window) { return window.mmInf->selectedBytes(); }
    static std::string wholeBytes(TVextrel& window) { return window.findBar()->log().wholeText().bytes(); }
    // Opens the bar and types the pattern, as a user does.
    static void find(TVextrel& window, const QString& pattern, bool matchCase = false, bool regex = false) {
        QVERIFY(triggerAction(window, "Act_Find"));
        FindBar *bar = window.findBar();
        bar->MatchCase->setChecked(matchCase);
        bar->Regex->setChecked(regex);
        bar->Field->setText(pattern);
        QTRY_VERIFY(!bar->isCounting());
    }

private slots:
    void initTestCase() { m_runtimeDir = std::make_unique<PrivateRuntimeDir>(); }
    void cleanupTestCase() { m_runtimeDir.reset(); }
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
        QTRY_COMPARE(countText(window), QStringLiteral("2 из 4"));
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
        QTRY_VERIFY(bar->Field->hasFocus());
        // Search as you type.
        QTest::keyClicks(bar->Field, "x");
        QTRY_COMPARE(countText(window), QStringLiteral("1 из 2"));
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
        QTRY_VERIFY(window.mmInf->hasFocus());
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
        QTRY_VERIFY(highlighted() > 0);
        QTest::keyClick(window.findBar()->Field, Qt::Key_Escape);
        window.mmInf->viewport()->repaint();
        QTRY_COMPARE(highlighted(), 0);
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
        QTRY_COMPARE(window.findBar()->ShownLabel->text(), QStringLiteral("показано 3 из 5"));

        window.findBar()->HideMatching->setChecked(true);
        QVERIFY(!window.findBar()->OnlyMatching->isChecked());
        QCOMPARE(viewBytes(window), std::string(kInitialView) + entry(2, "drop b") + entry(4, "drop d"));

        QVERIFY(triggerAction(window, "Act_ShowAll"));
        QVERIFY(!window.findBar()->HideMatching->isChecked());
        QCOMPARE(viewBytes(window), all + entry(4, "drop d") + entry(5, "keep e"));
        QVERIFY(window.findBar()->ShownLabel->text().isEmpty());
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
        QCOMPARE(window.findBar()->log().messageCount(), std::size_t{6});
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
        QTRY_VERIFY(window.PopupActionBar->isVisible());
        QVERIFY(!window.Act_OnlyProcess->isEnabled());
        window.PopupActionBar->hide();
        QTRY_VERIFY(window.Act_OnlyProcess->isEnabled());

        // The second line (process 7), chosen from the menu opened on it; the caret stays elsewhere.
        QVERIFY(chooseFromContextMenu(window, window.Act_HideProcess));
        QTRY_COMPARE(viewBytes(window), std::string(kInitialView) + "2. PID: 8 b\r\n3. PID: 9 c\r\n");
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(2)); // c's line now
        QVERIFY(triggerAction(window, "Act_HideProcess"));
        QCOMPARE(viewBytes(window), std::string(kInitialView) + "2. PID: 8 b\r\n");
        QTRY_COMPARE(window.findBar()->ShownLabel->text(), QStringLiteral("показано 1 из 3"));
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

    void TooltipNamesASenderThatHasExited() {
        QProcess sender;
        sender.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300"), QStringLiteral("7")});
        QVERIFY(sender.waitForStarted());
        const auto pid = static_cast<std::uint32_t>(sender.processId());
        TVextrel window;
        send(window, "hello", pid);
        sender.kill();
        QVERIFY(sender.waitForFinished());

        const vextrel::LogText& text = window.mmInf->logText();
        const std::size_t line = text.lineStart(1);
        const QString tip = window.findBar()->processToolTip(line + 8); // inside "PID: <pid>"
        QVERIFY2(tip.contains(QStringLiteral("sleep")), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("/bin/sleep 300 7")), qPrintable(tip));
        QVERIFY2(tip.contains(QString::number(pid)), qPrintable(tip));
        // Not over the text of the message, nor over the first line.
        QVERIFY(window.findBar()->processToolTip(text.lineEnd(1) - 1).isEmpty());
        QVERIFY(window.findBar()->processToolTip(3).isEmpty());
    }

    // A syslog message names a process of its own machine: the tooltip tells what the message said
    // (severity, structured data), not what this machine's /proc says about that pid.
    void TooltipOfASyslogSenderComesFromItsMessage() {
        TVextrel window;
        vextrel::LogMessage message{ownProcessId(), "web01 nginx: started"};
        message.severity = 3;
        message.structuredData = R"([origin ip="192.0.2.1"])";
        window.GetWMCopyData(message);
        const vextrel::LogText& text = window.mmInf->logText();
        const QString tip = window.findBar()->processToolTip(text.lineStart(1) + 8);
        QCOMPARE(tip, QStringLiteral("Процесс %1 (syslog), важность: err\n[origin ip=\"192.0.2.1\"]")
                          .arg(ownProcessId()));
        // The same pid from a local sender is this test program, read from /proc.
        send(window, "local", ownProcessId());
        const QString localTip = window.findBar()->processToolTip(text.lineStart(2) + 8);
        QVERIFY2(localTip.contains(QStringLiteral("FindTest")), qPrintable(localTip));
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
