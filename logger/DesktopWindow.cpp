#include "logger/DesktopWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRegion>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <QtMath>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Only the xcb platform's windows are X windows: the offscreen platform answers for the X11 interface
// too (it may hold a display connection for GL), but its window ids mean nothing to the X server.
xcb_connection_t *x11Connection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
                              nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The X window of a top-level widget, without creating one.
xcb_window_t nativeWindow(const QWidget *window) {
    const QWindow *handle = window->windowHandle();
    return handle && handle->handle() ? static_cast<xcb_window_t>(handle->winId())
                                      : xcb_window_t{XCB_WINDOW_NONE};
}

struct StateAtoms {
    xcb_atom_t state, skipTaskbar, skipPager, above;
};

StateAtoms stateAtoms(xcb_connection_t *connection) {
    return {internAtom(connection, "_NET_WM_STATE"), internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
            internAtom(connection, "_NET_WM_STATE_SKIP_PAGER"),
            internAtom(connection, "_NET_WM_STATE_ABOVE")};
}

// A window that is not mapped carries its wished states in its own _NET_WM_STATE; the window manager
// reads them when it maps the window. Other atoms in it (Qt's "above" and others) are kept.
void writeSkipStateOfUnmapped(xcb_connection_t *connection, xcb_window_t window, bool skip) {
    const StateAtoms atoms = stateAtoms(connection);
    std::vector<xcb_atom_t> states;
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, atoms.state, XCB_ATOM_ATOM, 0, 1024),
                               nullptr),
        &std::free);
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto *data = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
        for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
            if (data[i] != atoms.skipTaskbar && data[i] != atoms.skipPager)
                states.push_back(data[i]);
    }
    if (skip) {
        states.push_back(atoms.skipTaskbar);
        states.push_back(atoms.skipPager);
    }
    if (states.empty())
        xcb_delete_property(connection, window, atoms.state);
    else
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atoms.state, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(states.size()), states.data());
}

// A mapped window asks the window manager (EWMH _NET_WM_STATE client message to the root window).
void requestStateOfMapped(xcb_connection_t *connection, xcb_window_t window, bool add, xcb_atom_t first,
                          xcb_atom_t second) {
    const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr), &std::free);
    if (!geometry)
        return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = internAtom(connection, "_NET_WM_STATE");
    event.data.data32[0] = add ? 1 : 0; // _NET_WM_STATE_ADD / _NET_WM_STATE_REMOVE
    event.data.data32[1] = first;
    event.data.data32[2] = second;
    event.data.data32[3] = 1; // the request comes from an ordinary application
    xcb_send_event(connection, 0, geometry->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&event));
}

// Keeps the requested taskbar state with its window and puts it back on every show: the window
// manager drops a window's _NET_WM_STATE when it is hidden, and Qt writes only the atoms it knows
// before mapping (and maps a freshly created X window after a stay-on-top change). The same race
// loses Qt's own "above" when a window is hidden and shown again quickly, so that is asked again too.
class WindowStates : public QObject {
    Q_OBJECT
public:
    explicit WindowStates(QWidget *window) : QObject(window), m_window(window) {
        window->installEventFilter(this);
    }

    bool buttonVisible = true;
    // Where the window takes clicks; empty: everywhere, as any window.
    QRegion inputRegion;

    // The X server keeps the input shape with the X window; Qt makes a new one on some flag changes.
    void applyInputRegion() const {
        if (xcb_connection_t *connection = x11Connection()) {
            if (const xcb_window_t window = nativeWindow(m_window)) {
                if (inputRegion.isEmpty()) {
                    xcb_shape_mask(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, window, 0, 0, XCB_NONE);
                } else {
                    const qreal ratio = m_window->devicePixelRatioF();
                    std::vector<xcb_rectangle_t> rects;
                    for (const QRect& rect : inputRegion) {
                        const QRect device =
                            QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio)
                                .toAlignedRect();
                        rects.push_back({static_cast<int16_t>(device.x()), static_cast<int16_t>(device.y()),
                                         static_cast<uint16_t>(device.width()),
                                         static_cast<uint16_t>(device.height())});
                    }
                    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                         XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                                         static_cast<uint32_t>(rects.size()), rects.data());
                }
                xcb_flush(connection);
            }
        } else if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
            // A Wayland window's mask is its surface's input region, and no more: Wayland has no shaped
            // windows (on X11 the same call would cut the picture too).
            if (QWindow *handle = m_window->windowHandle())
                handle->setMask(inputRegion);
        }
    }

    void applyToUnmapped() const {
        if (xcb_connection_t *connection = x11Connection())
            if (const xcb_window_t window = nativeWindow(m_window)) {
                writeSkipStateOfUnmapped(connection, window, !buttonVisible);
                xcb_flush(connection);
            }
    }

    void applyToMapped() const {
        if (!m_window->isVisible())
            return;
        if (xcb_connection_t *connection = x11Connection())
            if (const xcb_window_t window = nativeWindow(m_window)) {
                const StateAtoms atoms = stateAtoms(connection);
                requestStateOfMapped(connection, window, !buttonVisible, atoms.skipTaskbar, atoms.skipPager);
                if (m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
                    requestStateOfMapped(connection, window, true, atoms.above, XCB_ATOM_NONE);
                xcb_flush(connection);
            }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == m_window && event->type() == QEvent::Show) {
            // A show of our own comes just before the map; a spontaneous one (restored from
            // minimised) finds the window mapped already.
            if (!event->spontaneous())
                applyToUnmapped();
            if (!inputRegion.isEmpty())
                applyInputRegion();
            // Once mapped, ask the window manager too: it may still have been busy forgetting the
            // states of the previous unmap when the property above was written.
            QMetaObject::invokeMethod(this, &WindowStates::applyToMapped, Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWidget *m_window;
};

WindowStates *windowStates(const QWidget *window) {
    return window->findChild<WindowStates *>(QString(), Qt::FindDirectChildrenOnly);
}

WindowStates *keepWindowStates(QWidget *window) {
    WindowStates *states = windowStates(window);
    return states ? states : new WindowStates(window);
}

// Flag and attribute changes of a top-level widget hide it (and may give it a new native window);
// this puts it back where and as it was.
void changeWindow(QWidget *window, const std::function<void()>& change) {
    const bool wasVisible = window->isVisible();
    const bool wasActive = window->isActiveWindow();
    const bool placed = wasVisible || window->testAttribute(Qt::WA_Moved);
    const bool normal =
        !(window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    const QRect clientArea = window->geometry();
    if (wasVisible)
        window->hide();
    change();
    // geometry() is the client area: setting it (not move()) asks the window manager to keep the
    // client area in place when the frame comes or goes.
    if (placed && normal)
        window->setGeometry(clientArea);
    if (wasVisible)
        window->show();
    if (wasActive)
        window->activateWindow();
}

const char *const noSystemBackgroundBeforeOverlay = "_vextrel_noSystemBackgroundBeforeOverlay";

} // namespace

void setTaskbarButtonVisible(QWidget *window, bool visible) {
    WindowStates *states = keepWindowStates(window);
    states->buttonVisible = visible;
    if (window->isVisible())
        states->applyToMapped();
    else
        states->applyToUnmapped();
}

bool taskbarButtonVisible(const QWidget *window) {
    const WindowStates *states = windowStates(window);
    return !states || states->buttonVisible;
}

void setStayOnTop(QWidget *window, bool onTop) {
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop)
        return;
    keepWindowStates(window);
    changeWindow(window, [&] { window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop); });
}

void setOverlay(QWidget *window, bool on) {
    if (window->windowFlags().testFlag(Qt::FramelessWindowHint) == on &&
        window->testAttribute(Qt::WA_TranslucentBackground) == on)
        return;
    changeWindow(window, [&] {
        // The visual (with or without alpha) is chosen when the native window is created, and Qt ignores
        // a translucency change on an existing one. Destroying only the native window is not enough: the
        // backing store lives on with the image depth of the old visual and its pixels never reach the
        // new one. Becoming a child for a moment drops both; the next show creates them anew.
        if (window->testAttribute(Qt::WA_WState_Created)) {
            QWidget *parent = window->parentWidget();
            const Qt::WindowFlags flags = window->windowFlags();
            QWidget holder;
            window->setParent(&holder, Qt::Widget);
            window->setParent(parent, flags);
        }
        if (on) {
            // A translucent background also switches the system background off; undo that later.
            window->setProperty(noSystemBackgroundBeforeOverlay,
                                window->testAttribute(Qt::WA_NoSystemBackground));
            window->setAttribute(Qt::WA_TranslucentBackground, true);
        } else {
            window->setAttribute(Qt::WA_TranslucentBackground, false);
            const QVariant before = window->property(noSystemBackgroundBeforeOverlay);
            if (before.isValid())
                window->setAttribute(Qt::WA_NoSystemBackground, before.toBool());
            window->setProperty(noSystemBackgroundBeforeOverlay, QVariant());
        }
        window->setWindowFlag(Qt::FramelessWindowHint, on);
    });
}

void setInputRegion(QWidget *window, const QRegion& region) {
    WindowStates *states = keepWindowStates(window);
    if (states->inputRegion == region)
        return;
    states->inputRegion = region;
    states->applyInputRegion();
}

QRegion inputRegion(const QWidget *window) {
    const WindowStates *states = windowStates(window);
    return states ? states->inputRegion : QRegion();
}

bool compositingAvailable() {
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return true;
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return false;
    char *host = nullptr;
    int display = 0;
    int screen = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    const QByteArray selection = "_NET_WM_CM_S" + QByteArray::number(screen);
    const xcb_atom_t atom = internAtom(connection, selection.constData());
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

#include "DesktopWindow.moc"
