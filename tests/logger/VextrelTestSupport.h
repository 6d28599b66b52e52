#pragma once

// Helpers for the window tests: a private runtime folder so that the window's default address belongs
// to the test alone, commands used the way a person uses the menus, the look of a framed or overlay
// window, and senders on threads of their own (a sender waits for the window's reply, which only the
// GUI thread can give).

#include "logger/FileDialog.h"
#include "logger/LogTextView.h"
#include "logger/MessageBox.h"
#include "logger/Unit1.h"
#include "sender/VexLink.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vextrel_test {

using vextrel::test::kDeadlineMs;

// Temporary folders and the private runtime folder are the shared test support's.
using vextrel::test::PrivateRuntimeDir;
using vextrel::test::TempFolder;

// A command (or a menu item) of the window by its object name; null when there is none.
inline QAction *findAction(const QObject& window, const QString& name) {
    return window.findChild<QAction *>(name);
}

// Uses a command as the menus do: found by name, refused when disabled, triggered, events processed.
[[nodiscard]] inline bool triggerAction(QObject& window, const char *name) {
    QAction *action = findAction(window, QLatin1String(name));
    if (!action) {
        qWarning("no action %s", name);
        return false;
    }
    if (!action->isEnabled()) {
        qWarning("action %s is disabled", name);
        return false;
    }
    action->trigger();
    QCoreApplication::processEvents();
    return true;
}

// Save writes its file on a thread of its own: waits until it is written and the window has taken the
// result (an error box included).
[[nodiscard]] inline bool waitForSave(const TVextrel& window) {
    return QTest::qWaitFor([&window] { return !window.isSaving(); },
                           static_cast<int>(vextrel::test::kDeadline.count()));
}

// The drop-down menu of the menu bar with this title.
inline QMenu *mainMenu(const TVextrel& window, const QString& title) {
    for (QAction *entry : window.ActionMainMenuBar->actions())
        if (entry->menu() && entry->text() == title)
            return entry->menu();
    return nullptr;
}

// Clicks an open menu's item.
[[nodiscard]] inline bool clickItem(QMenu *menu, QAction *item) {
    if (!QTest::qWaitFor([menu] { return menu->isVisible(); }, kDeadlineMs) ||
        !menu->actions().contains(item)) {
        qWarning("menu %s is not open or has no item %s", qPrintable(menu->title()),
                 qPrintable(item->text()));
        return false;
    }
    const QPoint at = menu->actionGeometry(item).center();
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, at);
    return QTest::qWaitFor([menu] { return !menu->isVisible(); }, kDeadlineMs);
}

// Opens a drop-down of the (shown) window's menu bar with a click on its title, then clicks the item.
[[nodiscard]] inline bool chooseFromMainMenu(TVextrel& window, const QString& title, QAction *item) {
    QMenu *menu = mainMenu(window, title);
    if (!menu)
        return false;
    QTest::mouseClick(window.ActionMainMenuBar, Qt::LeftButton, Qt::NoModifier,
                      window.ActionMainMenuBar->actionGeometry(menu->menuAction()).center());
    return clickItem(menu, item);
}

// A right click in the log view, then a click on the context menu's item.
[[nodiscard]] inline bool chooseFromContextMenu(TVextrel& window, QAction *item) {
    QWidget *viewport = window.mmInf->viewport();
    const QPoint at(20, 20);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
    return clickItem(window.PopupActionBar, item);
}

// Runs `body` inside the next modal dialog's own event loop, once the dialog is up, and closes the dialog
// afterwards if the body left it open. Gives up after a while, so a dialog that never came cannot catch a
// later test's dialog.
inline void whenModalIsOpen(std::function<void(QWidget *modal)> body) {
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [poll, body = std::move(body), deadline = QDeadlineTimer(10000)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            if (deadline.hasExpired())
                *poll = nullptr; // breaks the cycle
            else
                QTimer::singleShot(1, *poll);
            return;
        }
        body(modal);
        if (QApplication::activeModalWidget() == modal) {
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        }
        *poll = nullptr;
    };
    QTimer::singleShot(0, *poll);
}

// A window as overlay mode leaves it: frameless, with a see-through background.
inline bool hasOverlayLook(const QWidget& window) {
    return window.windowFlags().testFlag(Qt::FramelessWindowHint) &&
           window.testAttribute(Qt::WA_TranslucentBackground);
}

// A window as it is outside overlay mode: framed, with an opaque background.
inline bool hasFramedLook(const QWidget& window) {
    return !window.windowFlags().testFlag(Qt::FramelessWindowHint) &&
           !window.testAttribute(Qt::WA_TranslucentBackground) &&
           !window.testAttribute(Qt::WA_NoSystemBackground);
}

inline std::string viewBytes(const TVextrel& window) {
    return std::string(window.mmInf->logText().bytes());
}

// One SendLogMessage on a thread of its own. Keep the object alive until the window has shown the text;
// the destructor waits (pumping events, so the window can answer) and then joins.
class BackgroundSend {
public:
    explicit BackgroundSend(std::string text)
        : m_thread([this, text = std::move(text)] {
              SendLogMessage(std::string_view(text));
              m_done = true;
          }) {}
    ~BackgroundSend() {
        if (!m_done)
            (void)QTest::qWaitFor([this] { return m_done.load(); }, kDeadlineMs);
        if (m_done)
            m_thread.join();
        else
            m_thread.detach(); // its sender is stuck on a window that no longer answers; the test has failed
    }
    BackgroundSend(const BackgroundSend&) = delete;
    BackgroundSend& operator=(const BackgroundSend&) = delete;

    bool done() const { return m_done; }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The entry of a message under the default options.
inline std::string defaultLine(int count, std::uint32_t processId, const std::string& text) {
    return std::to_string(count) + ". PID: " + std::to_string(processId) + " " + text + "\r\n";
}

inline std::uint32_t ownProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

inline constexpr char kInitialView[] = "Debug  message information:\r\n";

// Root passes permission checks through CAP_DAC_OVERRIDE (and reads through CAP_DAC_READ_SEARCH).
// Lowering them in this thread's effective set, which threads started from it inherit, lets a read-only
// folder or a file of mode 0 refuse root as they refuse everybody else.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        lowered[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutPermissionOverride() {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

    bool lowered() const { return m_lowered; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_lowered = false;
};

// What the tests of the commands that read and write files share (Save, Открыть…, Записывать в файл…): a
// private runtime folder made before any window, so that every default address is the test's alone; a
// temporary folder of its own for each test; and the message box's and file dialog's seams cleared before
// and after each test. A test class derives from it and calls these from its slots of the same names.
class FileCommandFixture {
protected:
    void initTestCase() const { QVERIFY(m_runtimeDir.isValid()); }
    void init() {
        resetSeams();
        m_folder = std::make_unique<TempFolder>();
        QVERIFY(m_folder->isValid());
    }
    void cleanup() {
        m_folder.reset();
        resetSeams();
    }

    const std::string& folder() const { return m_folder->path(); }
    std::string path(const std::string& name) const { return m_folder->file(name); }

private:
    static void resetSeams() {
        MessageBox::resetForTest();
        FileDialog::resetForTest();
    }

    const PrivateRuntimeDir m_runtimeDir;
    std::unique_ptr<TempFolder> m_folder;
};

} // namespace vextrel_test
