#pragma once

// Window-manager states of a top-level window that Qt Widgets has no call for (the taskbar button),
// and flag changes done so that each keeps the others: Qt re-creates or re-maps the native window on
// some of them, and the window manager forgets a window's states whenever it is hidden.

class QRegion;
class QWidget;

// Shows or hides the window's taskbar button: _NET_WM_STATE_SKIP_TASKBAR (and SKIP_PAGER) on X11.
// The request is kept with the window and applied again each time it is shown or re-created, so call
// it once per change, mapped or not. Wayland has no protocol for it: there it is only recorded.
void setTaskbarButtonVisible(QWidget *window, bool visible);

// The state last requested by setTaskbarButtonVisible (true if never called).
bool taskbarButtonVisible(const QWidget *window);

// The window manager's "above" state. Keeps the window's visibility, geometry and taskbar state.
void setStayOnTop(QWidget *window, bool onTop);

// Frameless window with a translucent background (an alpha visual), or back to a framed opaque one.
// Keeps visibility, stay-on-top and taskbar state; the client area stays where it is on screen.
void setOverlay(QWidget *window, bool on);

// Where the window takes mouse input, in its coordinates: clicks elsewhere go to the window below. An
// empty region gives it back all of its area. X11: the window's input shape (SHAPE extension), kept
// across the window's re-creation; Wayland: the surface's input region (QWindow::setMask).
void setInputRegion(QWidget *window, const QRegion& region);
// The region last set (empty if never).
QRegion inputRegion(const QWidget *window);

// Whether see-through pixels of an overlay show what lies below: X11 needs a compositing manager
// (without one they come out black); Wayland always composites.
bool compositingAvailable();
