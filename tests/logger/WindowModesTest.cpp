/*
 * Drives a real logger window through its menu actions, tray icon clicks and minimise or restore
 * calls, then compares what a user would see: window, icon, taskbar button, bars, colours and the
 * area that takes clicks. Each test gets a fresh window from makeShownWindow() and waits until it
 * is exposed, because states and pictures read earlier may not have settled. Actions are triggered
 * by object name, so renaming one in the window breaks the tests that use it. Results that come
 * later through the event loop are polled with the QTRY macros, the others are compared at once.
 * cleanup() destroys the window, so no mode leaks from one test into the next.
 */
#include "logger/DesktopWindow.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QImage>
#include <QMenuBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolButton>

#include <memory>

using namespace vextrel_test;

namespace {

// The two captions of Act_Trey, each naming what the next tray command will do. They are compared
// letter for letter, so a change of the window's text has to be made here too.
const QString kToTray = QStringLiteral("Свернуть в трей");
const QString kRestore = QStringLiteral("Восстановить");

// A left click on the tray icon, as the desktop reports it.
void clickTrayIcon(TVextrel& window) {
    // Emitting the signal directly runs the window's handler without a real notification area or
    // mouse. The events are processed afterwards so that work queued by the handler is done before
    // the caller looks.
    emit window.TrayIcon->activated(QSystemTrayIcon::Trigger);
    QCoreApplication::processEvents();
}

// How many pixels of the view's picture have exactly this colour.
int pixelsOf(QWidget *widget, QColor color) {
    // grab() renders the widget itself, so windows lying over it do not matter. Only exact matches
    // count, which leaves out the blended pixels at the edges of smoothed letters. The tests
    // therefore compare with zero or with an earlier count, not with a fixed number.
    const QImage image = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y).rgb() == color.rgb() ? 1 : 0;
    return count;
}

} // namespace

// Qt Test runs all slots on one object: the runtime folder serves the whole run, while the window
// is made anew for each test and each data row.
class WindowModesTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private
    // Declared after m_runtimeDir, so it is destroyed before the folder is.
    std::unique_ptr<TVextrel> m_window;

    // The tray's availability is set before show(), so the result does not depend on the desktop
    // running the test. The reference is good until cleanup() or the next call.
    TVextrel& makeShownWindow(bool trayAvailable) {
        m_window = std::make_unique<TVextrel>();
        m_window->setTrayAvailableForTest(trayAvailable);
        m_window->show();
        return *m_window;
    }

private slots:
    // When initTestCase() fails, Qt Test runs none of the tests, so no window is made without the
    // private folder.
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }
    // Runs after each test and each data row, also when a failed check has left the test early.
    void cleanup() { m_window.reset(); }

    // Each row lists all its steps from a fresh window. Names such as "then" and "or" only read on
    // from a row above; no state is carried over.
    void VisibleResultsOfEachCommand_data() {
        // The columns must keep the order of the values in the rows, and their names and types
        // must match the QFETCH lines of the test.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("windowShown");
        QTest::addColumn<bool>("trayIconShown");
        QTest::addColumn<bool>("taskbarButtonShown");
        // InTray tells which way the tray command goes next, not whether the window is hidden:
        // after "tray", "click" the window is shown and InTray is still true.
        QTest::addColumn<bool>("inTray");
        QTest::addColumn<bool>("overlay");
        QTest::addColumn<QString>("trayCaption");
        QTest::addColumn<bool>("minimised");
        const QStringList none;
        // steps                                      window icon taskbar InTray overlay caption minimised
        QTest::newRow("start") << none << true << false << true << false << false << kToTray << false;
        // With a notification area, the overlay trades the taskbar button for the tray icon.
        QTest::newRow("overlay on") << QStringList{"overlay"} << true << true << false << false << true
                                    << kToTray << false;
        // Leaving the overlay takes the icon away but does not bring the taskbar button back. This
        // state, with neither of them, is where the later "minimise" rows start.
        QTest::newRow("overlay off again") << QStringList{"overlay", "overlay"} << true << false << false
                                           << false << false << kToTray << false;
        QTest::newRow("tray command")
            << QStringList{"tray"} << false << true << false << true << false << kRestore << false;
        QTest::newRow("then tray command again")
            << QStringList{"tray", "tray"} << true << false << true << false << false << kToTray << false;
        // The click shows the window and its button but leaves InTray and the caption as they
        // were, which is why the tray command after it restores instead of hiding.
        QTest::newRow("or instead a click on the icon")
            << QStringList{"tray", "click"} << true << false << true << true << false << kRestore << false;
        QTest::newRow("tray command in overlay mode")
            << QStringList{"overlay", "tray"} << false << true << false << true << true << kRestore << false;
        // In the overlay a restored window keeps its icon and gets no taskbar button, unlike the
        // same click in the framed window.
        QTest::newRow("then a click on the icon") << QStringList{"overlay", "tray", "click"} << true << true
                                                  << false << true << true << kRestore << false;
        // After a restore by the icon, the next command restores (the window is already shown) and only
        // the one after that hides the window again.
        QTest::newRow("click, then the command restores")
            << QStringList{"tray", "click", "tray"} << true << false << true << false << false << kToTray
            << false;
        QTest::newRow("click, then the second command hides")
            << QStringList{"tray", "click", "tray", "tray"} << false << true << false << true << false
            << kRestore << false;
        // The caption and InTray go back as in the framed window; the icon stays because the
        // overlay still needs it.
        QTest::newRow("tray command restores in overlay mode")
            << QStringList{"overlay", "tray", "tray"} << true << true << false << false << true << kToTray
            << false;
        // Leaving the overlay while hidden keeps the icon: it is the only way back to the window.
        QTest::newRow("overlay off while hidden in the tray")
            << QStringList{"overlay", "tray", "overlay"} << false << true << false << true << false
            << kRestore << false;
        // The overlay was left while hidden, so the click brings the framed window back with its
        // taskbar button and drops the icon.
        QTest::newRow("then a click on the icon restores fully")
            << QStringList{"overlay", "tray", "overlay", "click"} << true << false << true << true << false
            << kRestore << false;
        // A window without a taskbar button that the desktop minimises shows the tray icon until it is
        // restored; with its button, nothing changes.
        QTest::newRow("minimised with its taskbar button")
            << QStringList{"minimise"} << true << false << true << false << false << kToTray << true;
        QTest::newRow("overlay off again, then minimised")
            << QStringList{"overlay", "overlay", "minimise"} << true << true << false << false << false
            << kToTray << true;
        // The click gives the taskbar button back, while a restore by the desktop, in the next
        // row, drops the icon and leaves the window without a button.
        QTest::newRow("then a click on the icon")
            << QStringList{"overlay", "overlay", "minimise", "click"} << true << false << true << false
            << false << kToTray << false;
        QTest::newRow("or restored by the desktop")
            << QStringList{"overlay", "overlay", "minimise", "restore"} << true << false << false << false
            << false << kToTray << false;
        // Hiding does not clear the minimised state: the window is not visible and isMinimized()
        // is still true. The next tray command has to clear both.
        QTest::newRow("or the tray command") << QStringList{"overlay", "overlay", "minimise", "tray"} << false
                                             << true << false << true << false << kRestore << true;
        QTest::newRow("and the tray command again")
            << QStringList{"overlay", "overlay", "minimise", "tray", "tray"} << true << false << true << false
            << false << kToTray << false;
        // Leaving the overlay would normally drop the icon, but a minimised window without a
        // button still needs it. The icon goes when the desktop restores the window, as the next
        // row checks.
        QTest::newRow("overlay left while minimised") << QStringList{"overlay", "minimise", "overlay"} << true
                                                      << true << false << false << false << kToTray << true;
        QTest::newRow("then restored by the desktop")
            << QStringList{"overlay", "minimise", "overlay", "restore"} << true << false << false << false
            << false << kToTray << false;
        QTest::newRow("minimised and restored in the overlay")
            << QStringList{"overlay", "minimise", "restore"} << true << true << false << false << true
            << kToTray << false;
    }

    void VisibleResultsOfEachCommand() {
        QFETCH(QStringList, steps);
        QFETCH(bool, windowShown);
        QFETCH(bool, trayIconShown);
        QFETCH(bool, taskbarButtonShown);
        QFETCH(bool, inTray);
        QFETCH(bool, overlay);
        QFETCH(QString, trayCaption);
        QFETCH(bool, minimised);
        TVextrel& window = makeShownWindow(true);
        // The window system must have mapped the window first, or a minimise step could act on a
        // window that is not up yet.
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        for (const QString& step : steps) {
            // The last branch takes "click" and any word not named before it, so a new kind of
            // step needs its own branch.
            if (step == QLatin1String("overlay"))
                QVERIFY(triggerAction(window, "Act_TransparentColor"));
            else if (step == QLatin1String("tray"))
                QVERIFY(triggerAction(window, "Act_Trey"));
            else if (step == QLatin1String("minimise"))
                window.showMinimized(); // as the title bar's button does
            else if (step == QLatin1String("restore"))
                window.showNormal(); // as the desktop's window list does
            else
                clickTrayIcon(window);
        }

        // Qt counts a minimised window as visible. That is why "minimised with its taskbar button"
        // expects both windowShown and minimised to be true.
        QCOMPARE(window.isVisible(), windowShown);
        QCOMPARE(window.TrayIcon->isVisible(), trayIconShown);
        QCOMPARE(taskbarButtonVisible(&window), taskbarButtonShown);
        QCOMPARE(window.InTray(), inTray);
        QCOMPARE(window.Act_TransparentColor->isChecked(), overlay);
        // The action's tick and the real look are checked apart, so a ticked action that changed
        // nothing on screen is caught.
        QCOMPARE(hasOverlayLook(window), overlay);
        QCOMPARE(window.Act_Trey->text(), trayCaption);
        QCOMPARE(window.isMinimized(), minimised);
    }

    void OverlayPutsTheBarsAwayAndColoursTheText() {
        TVextrel& window = makeShownWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Kept to be compared after the overlay is left. The check that it is not AlwaysOff makes
        // the later AlwaysOff a real change.
        const Qt::ScrollBarPolicy scrollBars = window.mmInf->verticalScrollBarPolicy();
        QCOMPARE(window.mmInf->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(scrollBars != Qt::ScrollBarAlwaysOff);
        QVERIFY(window.mmInf->isFramed());
        QCOMPARE(window.mmInf->palette().color(QPalette::Text), QColor(Qt::black));
        // This line is drawn in black first and has to turn red and black again, so text already
        // in the view must follow the mode.
        window.GetWMCopyData({812, "before the overlay"});

        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(hasOverlayLook(window));
        // A child of a hidden widget is not visible in Qt, so inside the hidden status bar the
        // menu bar is put away too.
        QCOMPARE(window.ActionMainMenuBar->parentWidget(), window.StatusBar);
        QVERIFY(!window.StatusBar->isVisible());
        QVERIFY(!window.ActionMainMenuBar->isVisible());
        QVERIFY(!window.mmInf->isFramed());
        QCOMPARE(window.mmInf->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(window.mmInf->palette().color(QPalette::Text), QColor(Qt::red));
        // The view lets the desktop through and fills the window.
        QCOMPARE(window.mmInf->palette().color(QPalette::Base).alpha(), 0);
        // The view sits in the central widget (with the find bar): its place in the window.
        const auto viewRect = [&window] {
            return QRect(window.mmInf->mapTo(&window, QPoint(0, 0)), window.mmInf->size());
        };
        // Equal rectangles mean that the view starts at (0, 0) and has the window's full size:
        // neither the bars nor the find bar may take room.
        QCOMPARE(viewRect(), window.rect());
        window.GetWMCopyData({812, "in the overlay"});
        // Lines just handed over may still be waiting in the view, so they are applied before its
        // picture is taken.
        window.mmInf->applyPendingChanges();
        // All text is red, also the line that came before the overlay.
        QTRY_VERIFY_WITH_TIMEOUT(pixelsOf(window.mmInf->viewport(), Qt::red) > 0, kDeadlineMs);
        // Only meaningful after red was seen: an empty picture has no black pixels either.
        QCOMPARE(pixelsOf(window.mmInf->viewport(), Qt::black), 0);

        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(!hasOverlayLook(window));
        // QMainWindow::menuBar() makes an empty bar when none is set, so comparing the pointer
        // shows that the same bar was put back.
        QCOMPARE(window.menuBar(), window.ActionMainMenuBar);
        QVERIFY(window.ActionMainMenuBar->isVisible());
        QVERIFY(window.StatusBar->isVisible());
        // The layout is redone through the event loop. The two position checks below rely on this
        // wait.
        QTRY_COMPARE_WITH_TIMEOUT(window.ActionMainMenuBar->geometry().top(), 0, kDeadlineMs);
        // QRect::bottom() is the last row inside, top + height - 1: a bar 20 high at top 0 ends at
        // row 19, and the view below it starts at row 20.
        QVERIFY(viewRect().top() >= window.ActionMainMenuBar->geometry().bottom());
        QVERIFY(viewRect().bottom() < window.StatusBar->geometry().top());
        QVERIFY(window.mmInf->isFramed());
        QCOMPARE(window.mmInf->verticalScrollBarPolicy(), scrollBars);
        QCOMPARE(window.mmInf->palette().color(QPalette::Text), QColor(Qt::black));
        QCOMPARE(window.mmInf->palette().color(QPalette::Base).alpha(), 255);
        window.mmInf->applyPendingChanges();
        QTRY_COMPARE_WITH_TIMEOUT(pixelsOf(window.mmInf->viewport(), Qt::red), 0, kDeadlineMs);
        QVERIFY(pixelsOf(window.mmInf->viewport(), Qt::black) > 0);
    }

    // Over the desktop the window takes clicks on its text only, the rest go to the window below; framed
    // again, it takes them everywhere.
    void TheOverlayTakesClicksOnItsTextOnly() {
        TVextrel& window = makeShownWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // An empty region stands for no limit, so the framed window takes clicks everywhere. In
        // the overlay an empty region would mean the same, hence the checks below that it is not
        // empty.
        QCOMPARE(inputRegion(&window), QRegion());
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QTRY_VERIFY_WITH_TIMEOUT(!inputRegion(&window).isEmpty(), 2000);
        // textRegion() is in the viewport's coordinates and inputRegion() in the window's, so the
        // offset of the viewport is added before they are compared.
        const auto inWindow = [&window](const QRegion& viewport) {
            return viewport.translated(window.mmInf->viewport()->mapTo(&window, QPoint(0, 0)));
        };
        QCOMPARE(inputRegion(&window), inWindow(window.mmInf->textRegion()));
        // The rectangle of the starting text, against which growth and shrinking are measured
        // below.
        const QRect firstLine = inputRegion(&window).boundingRect();
        QVERIFY(firstLine.width() < window.width() / 2); // "Debug  message information:"
        QVERIFY(!inputRegion(&window).contains(QPoint(window.width() - 5, window.height() - 5)));

        // The region goes with the text: a longer line below takes clicks too.
        window.GetWMCopyData({812, std::string(60, 'x')});
        // The region follows the text with a delay. Waiting for the lower edge to move makes sure
        // that the comparison after it sees the new region.
        QTRY_VERIFY_WITH_TIMEOUT(inputRegion(&window).boundingRect().bottom() > firstLine.bottom(), 2000);
        QCOMPARE(inputRegion(&window), inWindow(window.mmInf->textRegion()));
        QVERIFY(inputRegion(&window).boundingRect().width() > firstLine.width());

        // An empty log keeps a corner to right-click.
        QVERIFY(triggerAction(window, "Act_Clear"));
        QTRY_VERIFY_WITH_TIMEOUT(inputRegion(&window).boundingRect().bottom() <= firstLine.bottom(), 2000);
        QVERIFY(!inputRegion(&window).isEmpty());
        // The one pixel at (2, 2) of the viewport, moved to window coordinates and taken as a
        // point.
        QVERIFY(inputRegion(&window).contains(inWindow(QRegion(2, 2, 1, 1)).boundingRect().topLeft()));

        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QCOMPARE(inputRegion(&window), QRegion());
        window.GetWMCopyData({812, "framed again"});
        window.mmInf->applyPendingChanges();
        // Gives a delayed update of the region the chance to run; only then does the last check
        // show that new text sets no region in the framed window.
        QCoreApplication::processEvents();
        QCOMPARE(inputRegion(&window), QRegion());
    }

    // A syslog message of severity err or worse is drawn in the alert colour; over the desktop all is red.
    void SevereLinesStandOutExceptInTheOverlay() {
        TVextrel& window = makeShownWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget *view = window.mmInf->viewport();
        // Taken while the window is framed, since the colour is derived from the background and
        // the overlay makes that transparent.
        const QColor alert = LogTextView::alertColor(window.mmInf->palette().color(QPalette::Base));
        const auto sendSyslog = [&window](const char *text, std::uint8_t severity) {
            vextrel::LogMessage message{812, text};
            message.severity = severity;
            window.GetWMCopyData(message);
            window.mmInf->applyPendingChanges();
        };
        window.GetWMCopyData({812, "a local message"});
        // Syslog numbers grow as messages get milder, so 4 is the mildest side of the limit and 3,
        // sent below, is the first to be coloured.
        sendSyslog("warning", 4);
        QVERIFY(pixelsOf(view, Qt::black) > 0);
        QCOMPARE(pixelsOf(view, alert), 0);

        sendSyslog("error", 3);
        QTRY_VERIFY_WITH_TIMEOUT(pixelsOf(view, alert) > 0, kDeadlineMs);
        // An equal count later shows two things: no newer line took the alert colour, and the
        // error line is still drawn in full.
        const int errorLine = pixelsOf(view, alert);
        // The lines after it keep the text colour.
        sendSyslog("notice", 5);
        window.GetWMCopyData({812, "another local message"});
        window.mmInf->applyPendingChanges();
        QCOMPARE(pixelsOf(view, alert), errorLine);

        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        window.mmInf->applyPendingChanges();
        QTRY_VERIFY_WITH_TIMEOUT(pixelsOf(view, Qt::red) > 0, kDeadlineMs);
        QCOMPARE(pixelsOf(view, alert), 0);
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        window.mmInf->applyPendingChanges();
        // The same count again after the overlay means that the line's severity was kept while
        // everything was drawn in red.
        QTRY_COMPARE_WITH_TIMEOUT(pixelsOf(view, alert), errorLine, kDeadlineMs);
    }

    // The count of lines that arrived below is the framed window's; over the desktop only text shows.
    void TheCountOfLinesBelowIsNotShownOverTheDesktop() {
        TVextrel& window = makeShownWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Enough lines to overflow the view, so that Page Up really leaves the end. While the view
        // follows the end, a new line would not count as being below.
        for (int i = 0; i < 100; ++i)
            window.GetWMCopyData({812, "line"});
        window.mmInf->applyPendingChanges();
        window.mmInf->setFocus();
        QTest::keyClick(window.mmInf, Qt::Key_PageUp);
        window.GetWMCopyData({812, "below"});
        window.mmInf->applyPendingChanges();
        auto *corner = window.mmInf->findChild<QToolButton *>(QStringLiteral("FollowIndicator"));
        QVERIFY(corner != nullptr);
        QVERIFY(corner->isVisible());
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        // Only the button is hidden; the count goes on, so the line that comes in the overlay is
        // part of it.
        QVERIFY(!corner->isVisible());
        window.GetWMCopyData({812, "below, over the desktop"});
        window.mmInf->applyPendingChanges();
        QVERIFY(!corner->isVisible());
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(corner->isVisible());
        // One line came before the overlay and one during it: 1 + 1 = 2.
        QCOMPARE(window.mmInf->linesBelow(), std::size_t{2});
    }

    void StayOnTopWorksInEveryMode() {
        TVextrel& window = makeShownWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Reads the flags anew at each call, since switching modes may change them as well.
        const auto onTop = [&] { return window.windowFlags().testFlag(Qt::WindowStaysOnTopHint); };

        QVERIFY(triggerAction(window, "Act_OnTop"));
        QVERIFY(onTop());
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(onTop());
        QVERIFY(triggerAction(window, "Act_OnTop"));
        QVERIFY(!onTop());
        QVERIFY(hasOverlayLook(window));
        QVERIFY(triggerAction(window, "Act_OnTop"));
        QVERIFY(onTop());
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(onTop());
        QVERIFY(!hasOverlayLook(window));
        // In Qt, setWindowFlags() hides a window until it is shown again, so a switch of flags
        // must not leave it hidden.
        QVERIFY(window.isVisible());
        QVERIFY(triggerAction(window, "Act_OnTop"));
        QVERIFY(!onTop());
        QVERIFY(window.isVisible());
    }

    void MessagesKeepArrivingWhileHiddenAndInTheOverlay() {
        TVextrel& window = makeShownWindow(true);
        QVERIFY(window.startReceiving());
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The messages come from this very process, so its id is the one expected in the lines.
        const std::uint32_t pid = ownProcessId();

        QVERIFY(triggerAction(window, "Act_Trey"));
        QVERIFY(!window.isVisible());
        {
            // The wait turns the event loop, in which the window receives while the send is under
            // way. The block ends the send before the mode changes.
            BackgroundSend send("while hidden");
            QTRY_COMPARE_WITH_TIMEOUT(viewBytes(window), kInitialView + defaultLine(1, pid, "while hidden"),
                                      kDeadlineMs);
        }
        QVERIFY(triggerAction(window, "Act_Trey"));
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        {
            BackgroundSend send("in the overlay");
            // The numbers run on through the modes, 1 while hidden and 2 in the overlay, so a lost
            // or doubled message shows up at once.
            QTRY_COMPARE_WITH_TIMEOUT(viewBytes(window),
                                      kInitialView + defaultLine(1, pid, "while hidden") +
                                          defaultLine(2, pid, "in the overlay"),
                                      kDeadlineMs);
        }
        QVERIFY(triggerAction(window, "Act_Trey"));
        {
            BackgroundSend send("hidden in the overlay");
            QTRY_VERIFY_WITH_TIMEOUT(
                viewBytes(window).ends_with(defaultLine(3, pid, "hidden in the overlay")), kDeadlineMs);
        }
    }

    // Without a notification area nothing may leave the window unreachable: the taskbar button stays.
    void WithoutANotificationAreaTheTaskbarButtonStays() {
        TVextrel& window = makeShownWindow(false);
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QVERIFY(triggerAction(window, "Act_Trey"));
        // With no icon to come back by, the tray command minimises the window instead of hiding
        // it.
        QVERIFY(window.isMinimized());
        QVERIFY(taskbarButtonVisible(&window));
        QVERIFY(!window.TrayIcon->isVisible());
        // InTray and the caption change as they do with a notification area, so the next command
        // restores.
        QVERIFY(window.InTray());
        QCOMPARE(window.Act_Trey->text(), kRestore);

        QVERIFY(triggerAction(window, "Act_Trey"));
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        QVERIFY(taskbarButtonVisible(&window));
        QVERIFY(!window.InTray());
        QCOMPARE(window.Act_Trey->text(), kToTray);

        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(hasOverlayLook(window));
        // The overlay gives up the button only when an icon can stand in for it; compare the
        // "overlay on" row of the table.
        QVERIFY(taskbarButtonVisible(&window));
        QVERIFY(triggerAction(window, "Act_Trey"));
        QVERIFY(window.isMinimized());
        QVERIFY(taskbarButtonVisible(&window));
        QVERIFY(triggerAction(window, "Act_Trey"));
        QVERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QVERIFY(!hasOverlayLook(window));
        QVERIFY(taskbarButtonVisible(&window));
    }
};

// Makes the application object and runs the slots. The .moc file has to be included after the
// class because Q_OBJECT is used in a source file.
QTEST_MAIN(WindowModesTest)
#include "WindowModesTest.moc"
