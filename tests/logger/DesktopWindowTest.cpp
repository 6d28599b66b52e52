/*
 * Tests the functions that change a top-level window's look and standing on the desktop: overlay,
 * stay on top, taskbar button and input region. Each change must leave the others, the visibility
 * and the place of the window as they were, even when the native window underneath is replaced.
 * The first tests look at Qt's own state and run on any platform. The two X11 tests ask the X
 * server through Qt's xcb connection, using the helpers below, and skip themselves elsewhere.
 */
#include "logger/DesktopWindow.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QPointer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The atoms of a window's _NET_WM_STATE, by name.
QStringList netWmState(xcb_connection_t *connection, xcb_window_t window) {
    // Replies from xcb are allocated with malloc and belong to the caller, hence std::free as the
    // deleter here and below. The 0 asks the server to create the atom if it is not there yet, so
    // a null reply is the case that gives XCB_ATOM_NONE.
    auto intern = [connection](const char *name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
                nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    QStringList names;
    // The length is counted in 32-bit units, so up to 64 atoms are read.
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, window, intern("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr),
        &std::free);
    // A window without the property gives a reply of format 0, which ends here as an empty list,
    // the same as a failed request.
    if (!reply || reply->format != 32)
        return names;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    // The value's length is in bytes and an atom takes 4, so 12 bytes make 3 atoms.
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> name(
            xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atoms[i]), nullptr),
            &std::free);
        // The name in the reply has no terminating zero, so its length is passed along.
        if (name)
            names << QString::fromLatin1(xcb_get_atom_name_name(name.get()),
                                         xcb_get_atom_name_name_length(name.get()));
    }
    return names;
}

// A window manager that follows the EWMH standard puts this property on the root window. The 1
// asks for the atom only if it already exists: when nobody has used the name, the answer is no
// without reading the property.
bool hasWindowManager(xcb_connection_t *connection) {
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr),
        &std::free);
    // One window id is 4 bytes; an absent property has length 0.
    return reply && xcb_get_property_value_length(reply.get()) == 4;
}

// The rectangles of a window's input shape, as the X server has them.
QRegion inputShape(xcb_connection_t *connection, xcb_window_t window) {
    // The rectangles are relative to the window's own corner, not to the screen. A failed request
    // gives an empty region, which the test's expected regions never equal.
    std::unique_ptr<xcb_shape_get_rectangles_reply_t, decltype(&std::free)> reply(
        xcb_shape_get_rectangles_reply(
            connection, xcb_shape_get_rectangles(connection, window, XCB_SHAPE_SK_INPUT), nullptr),
        &std::free);
    QRegion region;
    if (!reply)
        return region;
    const xcb_rectangle_t *rects = xcb_shape_get_rectangles_rectangles(reply.get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply.get()); ++i)
        region += QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    return region;
}

} // namespace

class DesktopWindowTest : public QObject {
    Q_OBJECT

private slots:
    void OverlayOnAndOffKeepsVisibilityAndPlace_data();
    void OverlayOnAndOffKeepsVisibilityAndPlace();
    void OverlayGetsANewNativeWindowWithAlpha();
    void OverlayOffKeepsANoSystemBackgroundTheWindowHadBefore();
    void StayOnTopAndOverlayKeepEachOther();
    void TaskbarStateIsKeptAcrossEveryChange();
    void NetWmStateFollowsRequestsOnX11();
    void InputShapeFollowsTheRegionOnX11();
};

// Both rows show the window first, so even the hidden one already has a native window to be
// replaced.
void DesktopWindowTest::OverlayOnAndOffKeepsVisibilityAndPlace_data() {
    QTest::addColumn<bool>("shown");
    QTest::newRow("shown") << true;
    QTest::newRow("hidden after being shown") << false;
}

// Changing window flags in Qt hides a widget, so a window that was visible has to be shown again
// and a hidden one must not pop up.
void DesktopWindowTest::OverlayOnAndOffKeepsVisibilityAndPlace() {
    QFETCH(bool, shown);
    QMainWindow window;
    window.setWindowTitle("Vextrel");
    window.setGeometry(120, 90, 400, 250);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (!shown)
        window.hide();
    // Read back after showing, because a window manager may place the window elsewhere than asked.
    // geometry() leaves out the frame, so the same rectangle can be expected with and without one.
    const QRect clientArea = window.geometry();

    setOverlay(&window, true);
    QVERIFY(vextrel_test::hasOverlayLook(window));
    QCOMPARE(window.isVisible(), shown);
    QCOMPARE(window.geometry(), clientArea);
    // The window is made anew underneath; it must still be the same top-level window to the program.
    QVERIFY(window.isWindow());
    QCOMPARE(window.windowTitle(), QString("Vextrel"));
    QVERIFY(window.testAttribute(Qt::WA_QuitOnClose));
    QCOMPARE(window.parentWidget(), nullptr);

    setOverlay(&window, false);
    QVERIFY(vextrel_test::hasFramedLook(window));
    QCOMPARE(window.isVisible(), shown);
    QCOMPARE(window.geometry(), clientArea);
}

void DesktopWindowTest::OverlayGetsANewNativeWindowWithAlpha() {
    QMainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The old window's backing store keeps the pixel depth of the visual it was made for; the overlay
    // is only see-through when the window and its backing store are made anew.
    QPointer<QWindow> framed = window.windowHandle();

    setOverlay(&window, true);
    // A QPointer turns null when its object is destroyed, so this proves that the old QWindow is
    // gone and was not merely altered.
    QVERIFY(framed.isNull());
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowHandle()->requestedFormat().alphaBufferSize(), 8);

    QPointer<QWindow> overlay = window.windowHandle();
    setOverlay(&window, false);
    QVERIFY(overlay.isNull());
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // An alpha size that was never asked for is -1 in Qt, so both -1 and 0 count as no alpha.
    QVERIFY(window.windowHandle()->requestedFormat().alphaBufferSize() <= 0);
}

// Qt switches WA_NoSystemBackground on along with WA_TranslucentBackground. Turning the overlay
// off must therefore clear the first only if the window did not have it before.
void DesktopWindowTest::OverlayOffKeepsANoSystemBackgroundTheWindowHadBefore() {
    QWidget window;
    window.setAttribute(Qt::WA_NoSystemBackground);
    window.show();
    setOverlay(&window, true);
    setOverlay(&window, false);
    QVERIFY(window.testAttribute(Qt::WA_NoSystemBackground));
    QVERIFY(!window.testAttribute(Qt::WA_TranslucentBackground));
}

// Both settings change the window's flags, so either could wipe out the other's. They are switched
// in overlapping order: on top, overlay, not on top while still an overlay, on top again, then no
// overlay.
void DesktopWindowTest::StayOnTopAndOverlayKeepEachOther() {
    QMainWindow window;
    window.setGeometry(50, 60, 300, 200);
    window.show();
    const QRect clientArea = window.geometry();

    setStayOnTop(&window, true);
    QVERIFY(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(window.isVisible());
    QCOMPARE(window.geometry(), clientArea);

    setOverlay(&window, true);
    QVERIFY(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    setStayOnTop(&window, false);
    QVERIFY(!window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(vextrel_test::hasOverlayLook(window));
    QVERIFY(window.isVisible());

    setStayOnTop(&window, true);
    setOverlay(&window, false);
    QVERIFY(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(vextrel_test::hasFramedLook(window));
    QVERIFY(window.isVisible());
    QCOMPARE(window.geometry(), clientArea);
}

void DesktopWindowTest::TaskbarStateIsKeptAcrossEveryChange() {
    QMainWindow window;
    QMainWindow other;
    QVERIFY(taskbarButtonVisible(&window));

    setTaskbarButtonVisible(&window, false); // before the window has ever been shown
    window.show();
    other.show();
    setOverlay(&window, true);
    setStayOnTop(&window, true);
    window.hide();
    window.show();
    setOverlay(&window, false);
    // The choice has outlived the hiding, showing and flag changes above. The second window shows
    // that it is kept for each window and not for the whole program.
    QVERIFY(!taskbarButtonVisible(&window));
    QVERIFY(taskbarButtonVisible(&other));

    setTaskbarButtonVisible(&window, true);
    QVERIFY(taskbarButtonVisible(&window));
}

// Needs a real X11 desktop with a window manager, so it runs by hand:
//   desktop-session run -- env QT_QPA_PLATFORM=xcb ./DesktopWindowTest
void DesktopWindowTest::NetWmStateFollowsRequestsOnX11() {
    // The interface is null when the application does not run on X11, so both checks come before
    // the connection is used.
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11)
        QSKIP("needs the xcb platform");
    xcb_connection_t *connection = x11->connection();
    if (!hasWindowManager(connection))
        QSKIP("needs a window manager");
    QMainWindow window;
    window.setWindowTitle("DesktopWindowTest");
    window.setGeometry(100, 100, 300, 200);
    // The id is asked for on every call, since setOverlay replaces the native window and an id
    // kept from before would name a destroyed one.
    auto state = [&] {
        return netWmState(connection, static_cast<xcb_window_t>(window.windowHandle()->winId()));
    };

    setTaskbarButtonVisible(&window, false);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The window manager handles requests in its own time, so the state is polled up to a
    // deadline.
    QTRY_VERIFY_WITH_TIMEOUT(state().contains("_NET_WM_STATE_SKIP_TASKBAR"), vextrel::test::kDeadlineMs);
    QVERIFY(state().contains("_NET_WM_STATE_SKIP_PAGER"));

    for (int i = 0; i < 3; ++i) { // quick hides and shows race the window manager's forgetting
        window.hide();
        window.show();
    }
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A window manager may drop _NET_WM_STATE after a window is hidden. The pause lets such a late
    // removal happen first; otherwise the check could pass on a state about to vanish.
    QTest::qWait(300);
    QTRY_VERIFY_WITH_TIMEOUT(state().contains("_NET_WM_STATE_SKIP_TASKBAR"), vextrel::test::kDeadlineMs);

    setStayOnTop(&window, true);
    QTRY_VERIFY_WITH_TIMEOUT(state().contains("_NET_WM_STATE_ABOVE"), vextrel::test::kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(state().contains("_NET_WM_STATE_SKIP_TASKBAR"), vextrel::test::kDeadlineMs);

    // The overlay's new X window starts without any state, so both requests have to be made again
    // for it.
    setOverlay(&window, true);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(state().contains("_NET_WM_STATE_ABOVE"), vextrel::test::kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(state().contains("_NET_WM_STATE_SKIP_TASKBAR"), vextrel::test::kDeadlineMs);

    setTaskbarButtonVisible(&window, true);
    QTRY_VERIFY_WITH_TIMEOUT(!state().contains("_NET_WM_STATE_SKIP_TASKBAR"), vextrel::test::kDeadlineMs);
    setStayOnTop(&window, false);
    QTRY_VERIFY_WITH_TIMEOUT(!state().contains("_NET_WM_STATE_ABOVE"), vextrel::test::kDeadlineMs);
    setOverlay(&window, false);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Absence is checked once after a pause and not polled, because polling would pass at the
    // first moment without the state, even if it came back later.
    QTest::qWait(300);
    QVERIFY(!state().contains("_NET_WM_STATE_SKIP_TASKBAR"));
    QVERIFY(!state().contains("_NET_WM_STATE_ABOVE"));
}

// The shape is kept by the X server itself, so this test needs no window manager.
void DesktopWindowTest::InputShapeFollowsTheRegionOnX11() {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11)
        QSKIP("needs the xcb platform");
    xcb_connection_t *connection = x11->connection();
    QMainWindow window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto shape = [&] {
        return inputShape(connection, static_cast<xcb_window_t>(window.windowHandle()->winId()));
    };
    // With no shape set, the server reports the whole window, starting at 0, 0 although the window
    // was placed at 100, 100.
    QCOMPARE(shape(), QRegion(0, 0, 300, 200));

    // Two strips of unequal width, like two lines of text: 120 pixels wide in rows 0 to 15 and 40
    // in rows 16 to 31. A bounding rectangle in place of the exact region would fail the
    // comparison.
    const QRegion text = QRegion(2, 0, 120, 16) + QRegion(2, 16, 40, 16);
    setInputRegion(&window, text);
    QTRY_COMPARE_WITH_TIMEOUT(shape(), text, vextrel::test::kDeadlineMs);
    // The overlay makes a new X window: the shape goes with it.
    setOverlay(&window, true);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE_WITH_TIMEOUT(shape(), text, vextrel::test::kDeadlineMs);
    // An empty region lifts the limit and gives the whole window its input back; it does not mean
    // a window that takes no input.
    setInputRegion(&window, QRegion());
    QTRY_COMPARE_WITH_TIMEOUT(shape(), QRegion(0, 0, 300, 200), vextrel::test::kDeadlineMs);
}

// The macro supplies main() and the application object that windows need. The .moc file is
// included because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(DesktopWindowTest)
#include "DesktopWindowTest.moc"
