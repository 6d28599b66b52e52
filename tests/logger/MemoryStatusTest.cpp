/*
 * Checks how the status bar reports messages the log could not keep. The first test drives a real
 * window through the process-wide LogMemory::instance(), whose drop counts the window turns into
 * label text. The second fills a Status by hand and checks spoolStatusText alone, without a
 * window.
 */
#include "engine/memory/LogMemory.h"
#include "logger/Unit1.h"
#include "logger/UserTexts.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/SpoolSupport.h"

#include <QLabel>
#include <QStatusBar>
#include <QtTest>

using vextrel::LogMemory;
using namespace vextrel_test;
using namespace vextrel::test;

// What the status bar says once the disk under the log's spool is full: plainly what happened, and how
// many messages and bytes were not kept, through the translator; Clear ends it.
class MemoryStatusTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir;

private slots:
    void TheStatusBarSaysWhatTheFullSpoolDidNotKeep() {
        const SmallBudget budget(0);
        // A spool that cannot be made: the regions come from memory, and the spool's failure is known.
        LogMemory::instance().setSpoolFolders({"/nonexistent-spool-folder"});
        TVextrel window;
        auto *label = window.StatusBar->findChild<QLabel *>(QStringLiteral("MemoryStatus"));
        QVERIFY(label);
        window.showMemoryStatus();
        QVERIFY(label->isHidden());

        const LogMemory::Region region = LogMemory::instance().mapRegion();
        QVERIFY(!region.spooled);
        // The counts are reported directly, so no message has to be lost; two different numbers
        // make swapped arguments fail below.
        LogMemory::instance().countDropped(1234, 567890);
        window.showMemoryStatus();
        QVERIFY(!label->isHidden());
        const QString text = label->text();
        QVERIFY2(text.contains(QStringLiteral("/nonexistent-spool-folder")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("не сохранено сообщений: 1234 (567890 байт)")),
                 qPrintable(text));
        // Present tense, as the spool's error still stands; the past tense is checked in the next
        // test.
        QVERIFY2(text.startsWith(QStringLiteral("Журналу не хватает места на диске")), qPrintable(text));
        {
            // The window predates this translator, so the marks appear only if showMemoryStatus
            // builds the text anew.
            const MarkingTranslator translator;
            window.showMemoryStatus();
            QVERIFY2(MarkingTranslator::isMarked(label->text()), qPrintable(label->text()));
        }

        // Clear itself must hide the label and zero the count: showMemoryStatus is not called
        // again.
        QVERIFY(triggerAction(window, "Act_Clear"));
        QVERIFY(label->isHidden());
        QCOMPARE(LogMemory::instance().status().droppedMessages, 0u);
        LogMemory::instance().unmapRegion(region);
    }

    void OnceTheSpoolHasRoomAgainTheTextSaysItWasShort() {
        // spoolError stays unset here, which selects the past tense.
        LogMemory::Status status;
        status.spoolFolder = "/var/tmp";
        status.droppedMessages = 2;
        status.droppedBytes = 120;
        QCOMPARE(spoolStatusText(status),
                 QStringLiteral(
                     "Журналу не хватало места на диске (/var/tmp): не сохранено сообщений: 2 (120 байт)"));
        // An error with nothing dropped gives no text.
        status.droppedMessages = 0;
        status.droppedBytes = 0;
        status.spoolError = ENOSPC;
        QVERIFY(spoolStatusText(status).isEmpty());
    }
};

QTEST_MAIN(MemoryStatusTest)
#include "MemoryStatusTest.moc"
