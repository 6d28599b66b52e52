// Opening a saved log: Файл → Открыть… and `vextrel FILE`.

#include "logger/CommandLine.h"
#include "logger/FileDialog.h"
#include "logger/FindBar.h"
#include "logger/LogOpening.h"
#include "logger/MessageBox.h"
#include "logger/SenderToolTip.h"
#include "logger/Unit1.h"
#include "logger/UserTexts.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QLabel>
#include <QStatusBar>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vextrel_test;
using vextrel::test::readFile;
using vextrel::test::writeFile;

namespace {

constexpr std::uint32_t kPid = 812;

// A log as Vextrel saves it: the initial line, entries of two senders, one in the header layout, a
// message of two lines and a separator.
const std::string kSaved = std::string(kInitialView) +
                           "1. PID: 5 first\r\n"
                           "2. 14:05:09 PID: 6 second\r\n"
                           "second's next line\r\n" +
                           std::string(80, '-') +
                           "\r\n"
                           "\r\n3. PID: 5 \r\n"
                           "header layout\r\n";

// Chooses Открыть… with the dialog answering `name`; the read is waited for.
[[nodiscard]] bool openFile(TVextrel& window, const std::string& name) {
    FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(name), 3});
    const bool triggered = triggerAction(window, "Act_OpenFile");
    window.logOpening().waitUntilOpened();
    return triggered;
}

} // namespace

class OpenLogTest : public QObject, private FileCommandFixture {
    Q_OBJECT

private slots:
    void initTestCase() { FileCommandFixture::initTestCase(); }
    void init() { FileCommandFixture::init(); }
    void cleanup() { FileCommandFixture::cleanup(); }

    // A log that holds only its initial line is replaced without a question. The file's lines in the
    // saved format are entries of their senders again: the process filters and the tooltip work on them.
    // Messages that arrive afterwards follow, numbered on from the counter, and Save writes it all.
    void TheFilesTextBecomesTheLogWithItsEntries() {
        QVERIFY(writeFile(path("saved.log"), kSaved));
        TVextrel window;
        QVERIFY(openFile(window, path("saved.log")));
        QVERIFY(!MessageBox::lastShown());
        QCOMPARE(viewBytes(window), kSaved);
        const vextrel::LogText& text = window.mmInf->logText();
        QCOMPARE(window.document().entries().processIdAt(text.lineStart(2) + 3),
                 std::optional<std::uint32_t>(6));
        QCOMPARE(window.document().entries().processIdAt(text.lineStart(3)), std::optional<std::uint32_t>(6));
        QTextDocument tip;
        tip.setHtml(window.findChild<SenderToolTip *>()->text(text.lineStart(2) + 14));
        QCOMPARE(tip.toPlainText(), QStringLiteral("Процесс 6: сведений о нём нет"));

        window.GetWMCopyData({kPid, "new"});
        const std::string withNew = kSaved + defaultLine(1, kPid, "new");
        QCOMPARE(viewBytes(window), withNew);
        QVERIFY(window.findBar()->onlyProcess(text.lineStart(1)));
        QCOMPARE(viewBytes(window), std::string("1. PID: 5 first\r\n\r\n3. PID: 5 \r\nheader layout\r\n"));
        QVERIFY(triggerAction(window, "Act_ShowAll"));

        FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(path("again")), 3});
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(waitForSave(window)); // Save writes on a thread of its own
        QCOMPARE(readFile(path("again")), withNew);
    }

    // The file is kept byte for byte, whatever it holds; Save then writes those bytes back as they
    // are, and what arrives after them with CR LF.
    void BytesAreKeptAsTheFileHasThem() {
        static const char kOdd[] = "\xff\xfe not UTF-8 \xc3\x28\n1. PID: 3 LF only\nzero \0 byte\nend";
        const std::string odd(kOdd, sizeof kOdd - 1);
        QVERIFY(writeFile(path("odd"), odd));
        TVextrel window;
        QVERIFY(openFile(window, path("odd")));
        QCOMPARE(viewBytes(window), odd);
        window.GetWMCopyData({kPid, "after"});
        FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(path("saved")), 3});
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(waitForSave(window)); // Save writes on a thread of its own
        QCOMPARE(readFile(path("saved")), odd + "\r\n" + defaultLine(1, kPid, "after"));
    }

    // A log that holds anything beyond its initial line (a message, typed text, held lines) is replaced
    // only when the user says so.
    void ALogThatHoldsAnythingIsReplacedOnlyAfterAsking_data() {
        QTest::addColumn<QString>("holds");
        QTest::newRow("a message") << "message";
        QTest::newRow("held lines only") << "held";
        QTest::newRow("typed text") << "typed";
    }
    void ALogThatHoldsAnythingIsReplacedOnlyAfterAsking() {
        QFETCH(QString, holds);
        QVERIFY(writeFile(path("saved.log"), kSaved));
        TVextrel window;
        if (holds == "message") {
            window.GetWMCopyData({kPid, "mine"});
        } else if (holds == "held") {
            QVERIFY(triggerAction(window, "Act_Suspend"));
            window.GetWMCopyData({kPid, "held"});
        } else {
            window.document().shownText().insert(0, "x");
        }
        const std::string before = window.document().wholeText().bytes();
        MessageBox::setNextAnswer(QMessageBox::No);
        QVERIFY(openFile(window, path("saved.log")));
        const std::optional<MessageBox::Shown> box = MessageBox::lastShown();
        QVERIFY(box);
        QCOMPARE(box->icon, QMessageBox::Warning);
        QCOMPARE(box->caption, QStringLiteral("Vextrel Внимание:"));
        QCOMPARE(box->text, QStringLiteral("В журнале уже есть строки.\nЗаменить журнал содержимым файла %1?")
                                .arg(QString::fromStdString(path("saved.log"))));
        QCOMPARE(box->buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(window.document().wholeText().bytes(), before);

        MessageBox::setNextAnswer(QMessageBox::Yes);
        QVERIFY(openFile(window, path("saved.log")));
        QCOMPARE(window.document().wholeText().bytes(), kSaved);
        // Held lines stay held, and follow the opened text when the pause ends.
        if (holds == "held") {
            QVERIFY(triggerAction(window, "Act_Suspend"));
            QCOMPARE(viewBytes(window), kSaved + defaultLine(1, kPid, "held"));
        }
    }

    // After a Clear the log is empty: nothing to ask about.
    void AClearedLogIsReplacedWithoutAsking() {
        QVERIFY(writeFile(path("saved.log"), kSaved));
        TVextrel window;
        window.GetWMCopyData({kPid, "mine"});
        QVERIFY(triggerAction(window, "Act_Clear"));
        QVERIFY(openFile(window, path("saved.log")));
        QVERIFY(!MessageBox::lastShown());
        QCOMPARE(viewBytes(window), kSaved);
    }

    // Messages that arrive while the file is read are not lost: they follow the opened text.
    void MessagesDuringTheReadFollowTheOpenedText() {
        QVERIFY(writeFile(path("no line break at the end"), "opened"));
        TVextrel window;
        window.logOpening().open(QString::fromStdString(path("no line break at the end")), true);
        window.GetWMCopyData({kPid, "meanwhile"});
        window.GetWMCopyData({kPid, "and this"});
        window.logOpening().waitUntilOpened();
        QCOMPARE(viewBytes(window),
                 "opened\r\n" + defaultLine(1, kPid, "meanwhile") + defaultLine(2, kPid, "and this"));
    }

    // A file that cannot be read: the error box says what failed, on what, and why; the log stays.
    void AFileThatCannotBeReadSaysWhatAndWhy() {
        QVERIFY(writeFile(path("locked"), kSaved));
        QCOMPARE(::chmod(path("locked").c_str(), 0), 0);
        const struct {
            std::string file;
            int code;
        } cases[] = {{path("missing"), ENOENT}, {path("locked"), EACCES}, {folder(), EISDIR}};
        TVextrel window;
        for (const auto& c : cases) {
            std::optional<WithoutPermissionOverride> lowered;
            if (c.code == EACCES) {
                lowered.emplace();
                const int probe = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
                if (probe >= 0) {
                    ::close(probe);
                    qInfo("no way to make the file unreadable here: skipped");
                    continue;
                }
            }
            MessageBox::setNextAnswer(QMessageBox::Ok);
            window.logOpening().open(QString::fromStdString(c.file), true);
            window.logOpening().waitUntilOpened();
            const std::optional<MessageBox::Shown> box = MessageBox::lastShown();
            QVERIFY(box);
            QCOMPARE(box->icon, QMessageBox::Critical);
            QCOMPARE(box->text,
                     QStringLiteral("Не удалось открыть файл %1.\r\nSystem Error.  Code: %2.\r\n%3")
                         .arg(QString::fromStdString(c.file))
                         .arg(c.code)
                         .arg(QString::fromLocal8Bit(std::strerror(c.code))));
            QCOMPARE(viewBytes(window), std::string(kInitialView));
            MessageBox::resetForTest();
        }
    }

    // The question, the error box and the status bar's progress go through the translator.
    void OpeningTextsGoThroughTheTranslator() {
        MarkingTranslator translator;
        QVERIFY(MarkingTranslator::isMarked(replaceLogQuestion(QStringLiteral("f"))));
        QCOMPARE(openFailedText(QStringLiteral("%2"), ENOENT),
                 QStringLiteral("«Не удалось открыть файл %2.»\r\n«System Error.  Code: 2.»\r\n") +
                     QString::fromLocal8Bit(std::strerror(ENOENT)));
        QCOMPARE(readFailedText(QStringLiteral("f"), EIO),
                 QStringLiteral("«Не удалось прочитать файл f.»\r\n«System Error.  Code: 5.»\r\n") +
                     QString::fromLocal8Bit(std::strerror(EIO)));
        QCOMPARE(openingProgressText(QStringLiteral("%2.log"), 40),
                 QStringLiteral("«Открывается %2.log: 40 %»"));

        QVERIFY(writeFile(path("saved.log"), kSaved));
        TVextrel window;
        window.logOpening().open(QString::fromStdString(path("saved.log")), true);
        auto *label = window.StatusBar->findChild<QLabel *>(QStringLiteral("OpenStatus"));
        QVERIFY(label && !label->isHidden());
        QVERIFY2(MarkingTranslator::isMarked(label->text()), qPrintable(label->text()));
        QVERIFY(!window.Act_OpenFile->isEnabled());
        window.logOpening().waitUntilOpened();
        QVERIFY(label->isHidden());
        QVERIFY(window.Act_OpenFile->isEnabled());
    }

    // `vextrel FILE` opens it at start.
    void TheCommandLinesFileIsOpened() {
        QVERIFY(writeFile(path("saved.log"), kSaved));
        CommandLineOptions options;
        options.openFile = QString::fromStdString(path("saved.log"));
        TVextrel window;
        openStartFile(window, options);
        window.logOpening().waitUntilOpened();
        QCOMPARE(viewBytes(window), kSaved);
    }
};

QTEST_MAIN(OpenLogTest)
#include "OpenLogTest.moc"
