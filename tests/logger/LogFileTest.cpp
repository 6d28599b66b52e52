// Writing the log to a file as it grows: Файл → Записывать в файл… and --log-file.

#include "engine/log/LogFileWriter.h"
#include "logger/FileDialog.h"
#include "logger/LogFileBinding.h"
#include "logger/MessageBox.h"
#include "logger/Unit1.h"
#include "logger/UserTexts.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/EngineFakes.h"

#include <QLabel>
#include <QStatusBar>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

using namespace vextrel_test;
using vextrel::test::readFile;

namespace {

constexpr std::uint32_t kPid = 812;

// Chooses the command with the dialog answering `name` and file type `type` at once.
[[nodiscard]] bool chooseLogToFile(TVextrel& window, const std::string& name, int type) {
    FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(name), type});
    return triggerAction(window, "Act_LogToFile");
}

QLabel *statusLabel(const TVextrel& window) {
    return window.StatusBar->findChild<QLabel *>(QStringLiteral("LogFileStatus"));
}

} // namespace

class LogFileTest : public QObject, private FileCommandFixture {
    Q_OBJECT

private slots:
    void initTestCase() { FileCommandFixture::initTestCase(); }
    void init() { FileCommandFixture::init(); }
    void cleanup() { FileCommandFixture::cleanup(); }

    // From the menu: what comes from then on goes into the file (held lines once shown), the status bar
    // says where, and choosing the command again stops; a file written before is appended to.
    void TheCommandWritesWhatComesUntilChosenAgain() {
        TVextrel window;
        QVERIFY(!window.Act_LogToFile->isChecked());
        window.GetWMCopyData({kPid, "before"});
        QVERIFY(chooseLogToFile(window, path("session"), 2));
        const QString file = QString::fromStdString(path("session.log"));
        QVERIFY(window.Act_LogToFile->isChecked());
        QVERIFY(window.logFile().isWriting());
        QCOMPARE(window.logFile().fileName(), file);
        QVERIFY(!statusLabel(window)->isHidden());
        QCOMPARE(statusLabel(window)->text(), QStringLiteral("Запись в файл ") + file);

        window.GetWMCopyData({kPid, "a"});
        QVERIFY(triggerAction(window, "Act_Suspend"));
        window.GetWMCopyData({kPid, "held"});
        QVERIFY(triggerAction(window, "Act_Suspend"));
        window.GetWMCopyData({kPid, "b"});
        QVERIFY(triggerAction(window, "Act_LogToFile"));
        QVERIFY(!window.Act_LogToFile->isChecked());
        QVERIFY(!window.logFile().isWriting());
        QVERIFY(statusLabel(window)->isHidden());
        window.GetWMCopyData({kPid, "after"});
        window.logFile().waitUntilWritten();
        const std::string lines =
            defaultLine(2, kPid, "a") + defaultLine(3, kPid, "held") + defaultLine(4, kPid, "b");
        QCOMPARE(readFile(path("session.log")), lines);

        // Again, into the same file: appended to, from the moment chosen.
        QVERIFY(chooseLogToFile(window, path("session.log"), 1));
        window.GetWMCopyData({kPid, "again"});
        window.logFile().waitUntilWritten();
        QCOMPARE(readFile(path("session.log")), lines + defaultLine(6, kPid, "again"));
    }

    // Cancelling the dialog, or a file that cannot be opened, leaves the command unchecked; the error
    // box says what failed and on what.
    void NoFileNoCheckMark() {
        TVextrel window;
        FileDialog::setNextAnswer(std::nullopt);
        QVERIFY(triggerAction(window, "Act_LogToFile"));
        QVERIFY(!window.Act_LogToFile->isChecked());
        QVERIFY(!MessageBox::lastShown());

        MessageBox::setNextAnswer(QMessageBox::Ok);
        QVERIFY(chooseLogToFile(window, path("no/such/folder/log"), 3));
        QVERIFY(!window.Act_LogToFile->isChecked());
        QVERIFY(!window.logFile().isWriting());
        const std::optional<MessageBox::Shown> box = MessageBox::lastShown();
        QVERIFY(box);
        QCOMPARE(box->icon, QMessageBox::Critical);
        QCOMPARE(box->text,
                 QStringLiteral("Не удалось начать запись в файл %1.\r\nSystem Error.  Code: %2.\r\n%3")
                     .arg(QString::fromStdString(path("no/such/folder/log")))
                     .arg(ENOENT)
                     .arg(QString::fromLocal8Bit(std::strerror(ENOENT))));
    }

    // As --log-file starts it, from the log's first line: after a flood through the intake, with a
    // filter hiding most of it meanwhile and a pause, the file is byte for byte what Save writes.
    void AfterAFloodTheFileIsWhatSaveWrites() {
        TVextrel window;
        QCOMPARE(window.logFile().start(QString::fromStdString(path("flood.log")), 0), 0);
        QVERIFY(window.Act_LogToFile->isChecked());
        for (int i = 0; i < 20000; ++i)
            window.GetWMCopyData({static_cast<std::uint32_t>(100 + i % 4), "flood " + std::to_string(i)});
        QVERIFY(vextrel::test::filterByPattern(window.document().entries(),
                                               vextrel::EntryFilter::Pattern::OnlyMatching, "flood 7"));
        QVERIFY(triggerAction(window, "Act_Splitter"));
        for (int i = 0; i < 5000; ++i)
            window.GetWMCopyData({kPid, "filtered " + std::to_string(i)});
        QVERIFY(triggerAction(window, "Act_Suspend"));
        window.GetWMCopyData({kPid, "held"});
        QVERIFY(triggerAction(window, "Act_Suspend"));
        QVERIFY(triggerAction(window, "Act_ShowAll"));
        QCoreApplication::processEvents(); // the hand-over timer may or may not have run: both must do
        window.GetWMCopyData({kPid, "last"});

        FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(path("saved")), 3});
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(waitForSave(window)); // Save writes on a thread of its own
        window.logFile().waitUntilWritten();
        const std::optional<std::string> saved = readFile(path("saved"));
        QVERIFY(saved && saved->size() > 1000000);
        QVERIFY(readFile(path("flood.log")) == saved);
    }

    // A disk that takes nothing shows in the status bar, in words that went through the translator,
    // with the system's reason; the window goes on receiving.
    void AFullDiskShowsInTheStatusBar() {
        MarkingTranslator translator;
        TVextrel window;
        QCOMPARE(window.logFile().start(QStringLiteral("/dev/full"), 0), 0);
        window.GetWMCopyData({kPid, "a"});
        window.logFile().waitUntilWritten();
        QCOMPARE(window.logFile().status().error, ENOSPC);
        const QString reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
        // Shown at the status bar's next look at the writer.
        QTRY_COMPARE_WITH_TIMEOUT(statusLabel(window)->text(),
                                  QStringLiteral("«Запись в файл /dev/full»«: ошибка записи: ") + reason +
                                      QStringLiteral("»"),
                                  5000);
        window.GetWMCopyData({kPid, "b"});
        QCOMPARE(window.intake().MessageCount(), 2);
    }

    // Every state the status bar can tell, and the words for standard error, through the translator.
    void StatusTextsSayWhatTheDiskDid_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<qulonglong>("queued");
        QTest::addColumn<qulonglong>("lostLines");
        QTest::addColumn<qulonglong>("lostBytes");
        QTest::addColumn<QString>("text");
        const QString head = QStringLiteral("«Запись в файл /var/log/my %1.log»");
        QTest::newRow("writing") << 0 << 0ull << 0ull << 0ull << head;
        QTest::newRow("slow disk") << 0 << (100ull << 20) << 0ull << 0ull
                                   << head + QStringLiteral("«: диск не успевает, в очереди 100 МБ»");
        QTest::newRow("full disk, lines lost")
            << ENOSPC << (64ull << 20) << 120ull << 4000ull
            << head + QStringLiteral("«: ошибка записи: ") + QString::fromLocal8Bit(std::strerror(ENOSPC)) +
                   QStringLiteral("»«; не записано строк: 120 (4000 байт)»");
        QTest::newRow("lost, writing again")
            << 0 << 0ull << 1ull << 12ull << head + QStringLiteral("«; не записано строк: 1 (12 байт)»");
    }
    void StatusTextsSayWhatTheDiskDid() {
        QFETCH(int, error);
        QFETCH(qulonglong, queued);
        QFETCH(qulonglong, lostLines);
        QFETCH(qulonglong, lostBytes);
        QFETCH(QString, text);
        MarkingTranslator translator;
        vextrel::LogFileStatus status;
        status.error = error;
        status.queuedBytes = queued;
        status.lostLines = lostLines;
        status.lostBytes = lostBytes;
        // The name is put in as it is, also when it looks like a place marker.
        const QString file = QStringLiteral("/var/log/my %1.log");
        QCOMPARE(logFileStatusText(file, status), text);
        QCOMPARE(logFileLossText(file, status), QStringLiteral("«/var/log/my %1.log: не записано строк: ") +
                                                    QString::number(lostLines) + QStringLiteral(" (") +
                                                    QString::number(lostBytes) + QStringLiteral(" байт)»"));
    }
};

QTEST_MAIN(LogFileTest)
#include "LogFileTest.moc"
