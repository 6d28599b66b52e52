/*
 * Drives a shown TVextrel window with key clicks and messages handed straight to GetWMCopyData,
 * and judges the result by the log's exact bytes. The data-driven test takes the text before the
 * edit, the text after it and the tail a later message added, then expects undo to give the first
 * plus the tail and redo the second plus the tail. Each test builds its own window; the private
 * runtime folder is shared and has to exist before the first one.
 */
#include "logger/LogTextView.h"
#include "logger/Unit1.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <string>

using namespace vextrel_test;

// Undo and redo of the user's edits in the window's log, with messages arriving in between.
class UndoTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir;
    static constexpr std::uint32_t kPid = 812;

    // Sends one key click per character. The text has to be plain ASCII, since toLatin1() turns a
    // character outside Latin-1 into 0.
    static void type(QWidget *view, const QString& text) {
        for (const QChar c : text)
            QTest::keyClick(view, c.toLatin1());
    }

private slots:
    // A failure here makes Qt Test skip the test functions, so no window opens without the private
    // folder.
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    // Each way of undoing and redoing, over each kind of edit; messages that arrive after the edit stay
    // after it, undone or not.
    void editsAreUndoneAndRedoneAroundArrivingLines_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<int>("redoKey"); // with Ctrl and, for Z, Shift
        QTest::newRow("typing, Ctrl+Shift+Z") << QStringLiteral("typing") << int(Qt::Key_Z);
        QTest::newRow("paste over a selection, Ctrl+Y") << QStringLiteral("paste") << int(Qt::Key_Y);
        QTest::newRow("whole log replaced, Ctrl+Y") << QStringLiteral("whole") << int(Qt::Key_Y);
    }
    void editsAreUndoneAndRedoneAroundArrivingLines() {
        QFETCH(QString, edit);
        QFETCH(int, redoKey);
        TVextrel window;
        window.show();
        for (int i = 0; i < 3; ++i)
            window.GetWMCopyData({kPid, "line " + std::to_string(i)});
        LogTextView *view = window.mmInf;
        view->setFocus();
        // Settles the three lines first, so that the snapshot differs from later ones only by the
        // edit and the late message.
        view->applyPendingChanges();
        const std::string before = viewBytes(window);

        if (edit == QStringLiteral("typing")) {
            view->setCursorPosition(before.size());
            type(view, QStringLiteral("note"));
        } else if (edit == QStringLiteral("paste")) {
            view->setCursorPosition(std::string(kInitialView).size());
            view->setCursorPosition(std::string(kInitialView).size() + 4, true); // "1. P"
            QApplication::clipboard()->setText(QStringLiteral("PASTED"));
            QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
        } else {
            QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
            // X without Ctrl types over the selection instead of cutting it.
            QTest::keyClick(view, Qt::Key_X);
        }
        const std::string edited = viewBytes(window);
        QVERIFY(edited != before);
        window.GetWMCopyData({kPid, "late"});
        view->applyPendingChanges();
        // Whatever follows the edited text is the late entry, kept byte for byte with its number.
        const std::string late = viewBytes(window).substr(edited.size());
        QVERIFY(late.find("late") != std::string::npos);

        // A single Ctrl+Z has to take back all four letters of "note".
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(viewBytes(window), before + late);
        const auto key = static_cast<Qt::Key>(redoKey);
        QTest::keyClick(view, key,
                        key == Qt::Key_Z ? Qt::ControlModifier | Qt::ShiftModifier : Qt::ControlModifier);
        QCOMPARE(viewBytes(window), edited + late);
        // Undoing again shows that redo left the edit undoable.
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(viewBytes(window), before + late);
    }

    // Clear is not an edit: Ctrl+Z after it brings nothing back.
    void clearIsNotUndone() {
        TVextrel window;
        window.show();
        window.GetWMCopyData({kPid, "one"});
        LogTextView *view = window.mmInf;
        view->setFocus();
        view->setCursorPosition(view->logText().size());
        // Leaves an edit that Ctrl+Z could take back if Clear kept it.
        type(view, QStringLiteral("typed"));
        QVERIFY(triggerAction(window, "Act_Clear"));
        window.GetWMCopyData({kPid, "two"});
        const std::string cleared = viewBytes(window);
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(viewBytes(window), cleared);
    }
};

QTEST_MAIN(UndoTest)
#include "UndoTest.moc"
