#include "logger/FileDialog.h"
#include "logger/MessageBox.h"
#include "logger/Unit1.h"
#include "logger/UserTexts.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vextrel_test;
using vextrel::test::readFile;
using vextrel::test::writeFile;

namespace {

constexpr std::uint32_t kPid = 812;

const QStringList kFilters = {QStringLiteral("Текстовые файлы (*.txt)"), QStringLiteral("Log-файлы (*.log)"),
                              QStringLiteral("Любые файлы (*.*)")};

// The names in a folder and its subfolders, relative to it, sorted; a leftover temporary file shows here.
QStringList filesIn(const std::string& folder) {
    QStringList names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            names << QString::fromStdString(std::filesystem::relative(entry.path(), folder).string());
    names.sort();
    return names;
}

QString errorBoxText(int code) {
    return QStringLiteral("System Error.  Code: %1.\r\n%2")
        .arg(code)
        .arg(QString::fromLocal8Bit(std::strerror(code)));
}

// Chooses Save through the dialog seam: the dialog answers `name` and file type `type` at once. The file
// is then being written.
[[nodiscard]] bool chooseSave(TVextrel& window, const std::string& name, int type) {
    FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(name), type});
    return triggerAction(window, "Act_SaveFile");
}

// The same, and waits until the file is written.
[[nodiscard]] bool saveAs(TVextrel& window, const std::string& name, int type) {
    return chooseSave(window, name, type) && waitForSave(window);
}

// Holds the saving thread once its file is open, until the test releases it. It lets go by itself
// after the deadline, so that a save run on the GUI thread fails the test instead of hanging it; its
// state outlives the test, which may end while the saving thread is still inside.
class SaveGate {
public:
    std::function<void()> hold() const {
        return [state = m_state] {
            state->reached = true;
            (void)state->release.try_acquire_for(vextrel::test::kDeadline);
        };
    }
    // Pumps events meanwhile: a saving thread on the GUI thread would be held by this wait itself.
    [[nodiscard]] bool waitUntilReached() const {
        return QTest::qWaitFor([this] { return m_state->reached.load(); },
                               static_cast<int>(vextrel::test::kDeadline.count()));
    }
    void release() {
        if (!m_released)
            m_state->release.release();
        m_released = true;
    }
    ~SaveGate() { release(); }

private:
    struct State {
        std::atomic<bool> reached{false};
        std::binary_semaphore release{0};
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    bool m_released = false;
};

// Makes writes past 64 bytes fail with EFBIG, for root too, while it exists; process-wide.
class SmallFileSizeLimit {
public:
    SmallFileSizeLimit() {
        m_set = ::getrlimit(RLIMIT_FSIZE, &m_previous) == 0;
        rlimit small = m_previous;
        small.rlim_cur = 64;
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        m_set = m_set && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~SmallFileSizeLimit() {
        if (m_set)
            ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    SmallFileSizeLimit(const SmallFileSizeLimit&) = delete;
    SmallFileSizeLimit& operator=(const SmallFileSizeLimit&) = delete;

    bool isSet() const { return m_set; }

private:
    rlimit m_previous{};
    void (*m_oldHandler)(int) = SIG_DFL;
    bool m_set = false;
};

// Picks a file type in the open dialog as a user does with the keyboard, one step at a time.
void chooseFileType(QFileDialog *dialog, int type) {
    auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types);
    types->setFocus();
    for (int guard = 0; types->currentIndex() != type - 1 && guard < 10; ++guard)
        QTest::keyClick(types, types->currentIndex() < type - 1 ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(types->currentIndex(), type - 1);
}

QLineEdit *nameField(QFileDialog *dialog) {
    return dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
}

// Replaces the name field's text by typing.
void typeName(QFileDialog *dialog, const QString& name) {
    QLineEdit *field = nameField(dialog);
    QVERIFY(field);
    // The dialog keeps its name field only while the field has the focus, as when a user types there.
    dialog->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    field->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), kDeadlineMs);
    field->clear();
    QTest::keyClicks(field, name);
    QCOMPARE(field->text(), name);
}

// Presses the dialog's Save button once the dialog has enabled it (it checks the typed name first).
void pressSave(QFileDialog *dialog) {
    auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    QAbstractButton *save = nullptr;
    for (QAbstractButton *button : buttons->buttons())
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            save = button;
    QVERIFY(save);
    QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), kDeadlineMs);
    QTest::mouseClick(save, Qt::LeftButton);
}

} // namespace

class SaveCommandTest : public QObject, private FileCommandFixture {
    Q_OBJECT

    std::unique_ptr<TVextrel> m_window;

    // A window with two lines below the initial one.
    TVextrel& makeWindow() {
        m_window = std::make_unique<TVextrel>();
        m_window->GetWMCopyData({kPid, "first"});
        m_window->GetWMCopyData({kPid, "second"});
        return *m_window;
    }

private slots:
    void initTestCase() { FileCommandFixture::initTestCase(); }

    void init() { FileCommandFixture::init(); }
    void cleanup() {
        m_window.reset();
        FileCommandFixture::cleanup();
    }

    void OverwriteQuestionAndErrorTexts() {
        QCOMPARE(overwriteCaption(), QStringLiteral("Vextrel Внимание:"));
        QCOMPARE(overwriteQuestion(QStringLiteral("/tmp/log.txt")),
                 QStringLiteral("/tmp/log.txt уже существует.\nЗаменить файл?"));
        // The name is put in as it is, also when it looks like a place marker.
        QCOMPARE(overwriteQuestion(QStringLiteral("/tmp/%2 %1.txt")),
                 QStringLiteral("/tmp/%2 %1.txt уже существует.\nЗаменить файл?"));
        QCOMPARE(systemErrorText(0), QStringLiteral("A call to an OS function failed"));
        QCOMPARE(systemErrorText(ENOSPC), QStringLiteral("System Error.  Code: 28.\r\n") +
                                              QString::fromLocal8Bit(std::strerror(ENOSPC)));
    }

    // The Save command's words come through the translator; the system's own message does not.
    void SaveTextsGoThroughTheTranslator() {
        MarkingTranslator translator;
        QCOMPARE(overwriteCaption(), MarkingTranslator::marked("Vextrel Внимание:"));
        QCOMPARE(overwriteQuestion(QStringLiteral("log")),
                 MarkingTranslator::marked("log уже существует.\nЗаменить файл?"));
        QCOMPARE(systemErrorText(0), MarkingTranslator::marked("A call to an OS function failed"));
        QCOMPARE(systemErrorText(ENOSPC), MarkingTranslator::marked("System Error.  Code: 28.") +
                                              QStringLiteral("\r\n") +
                                              QString::fromLocal8Bit(std::strerror(ENOSPC)));

        TVextrel& window = makeWindow();
        FileDialog::setNextAnswer(std::nullopt);
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QCOMPARE(window.SaveDlg->nameFilters().size(), kFilters.size());
        for (const QString& filter : window.SaveDlg->nameFilters())
            QVERIFY2(MarkingTranslator::isMarked(filter), qPrintable(filter));
    }

    void SavesWithTheDefaultExtensionAndProposesItNextTime_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("written");
        QTest::newRow("text files") << "log" << 1 << "log.txt";
        QTest::newRow("log files") << "log" << 2 << "log.log";
        QTest::newRow("any files") << "log" << 3 << "log";
        QTest::newRow("own extension") << "log.dat" << 1 << "log.dat";
        QTest::newRow("ending in a dot") << "log." << 2 << "log.";
        QTest::newRow("dotted folder") << "my.dir/log" << 1 << "my.dir/log.txt";
        QTest::newRow("hidden name") << ".log" << 1 << ".log";
    }

    void SavesWithTheDefaultExtensionAndProposesItNextTime() {
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(QString, written);
        std::filesystem::create_directory(path("my.dir"));
        TVextrel& window = makeWindow();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QVERIFY(saveAs(window, path(name.toStdString()), type));
        QVERIFY(!MessageBox::lastShown());
        QCOMPARE(filesIn(folder()), QStringList{written});
        QCOMPARE(readFile(path(written.toStdString())), viewBytes(window));

        // The real dialog, next time: it proposes the name as saved and the same file type.
        QCOMPARE(window.SaveDlg->nameFilters(), kFilters);
        QStringList proposedFiles;
        QString proposedFilter;
        whenModalIsOpen([&](QWidget *modal) {
            QCOMPARE(modal, window.SaveDlg);
            proposedFiles = window.SaveDlg->selectedFiles();
            proposedFilter = window.SaveDlg->selectedNameFilter();
        });
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QCOMPARE(proposedFiles, QStringList{QString::fromStdString(path(written.toStdString()))});
        QCOMPARE(proposedFilter, kFilters[type - 1]);
        // Cancelled: nothing more was written.
        QCOMPARE(filesIn(folder()), QStringList{written});
    }

    // The real dialog: choosing another file type leaves the name as proposed or typed, and the chosen
    // type's extension is added after the dialog, only to a name without one.
    void ChoosingAFileTypeKeepsTheName_data() {
        QTest::addColumn<QString>("typed"); // empty: keep the proposed name, log.txt
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("written");
        QTest::newRow("proposed log.txt, text to any") << "" << 1 << 3 << "log.txt";
        QTest::newRow("proposed log.txt, text to log files") << "" << 1 << 2 << "log.txt";
        QTest::newRow("typed notes, any to text") << "notes" << 3 << 1 << "notes.txt";
        QTest::newRow("typed notes, text to any") << "notes" << 1 << 3 << "notes";
        QTest::newRow("typed log.log, log files to any") << "log.log" << 2 << 3 << "log.log";
        QTest::newRow("typed run.log, any to text") << "run.log" << 3 << 1 << "run.log";
    }

    void ChoosingAFileTypeKeepsTheName() {
        QFETCH(QString, typed);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, written);
        TVextrel& window = makeWindow();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A first save makes the dialog propose log.txt next time; the file then exists.
        QVERIFY(saveAs(window, path("log"), 1));
        QCOMPARE(filesIn(folder()), QStringList{"log.txt"});
        const bool overwrite = written == QStringLiteral("log.txt");
        MessageBox::resetForTest();
        // Answered either way, so that a question asked by mistake fails the test instead of waiting.
        MessageBox::setNextAnswer(overwrite ? QMessageBox::Yes : QMessageBox::No);
        window.GetWMCopyData({kPid, "after the first save"});

        QString nameAfterChoosing;
        whenModalIsOpen([&](QWidget *) {
            QFileDialog *dialog = window.SaveDlg;
            chooseFileType(dialog, from);
            if (!typed.isEmpty())
                typeName(dialog, typed);
            const QString before = nameField(dialog)->text();
            chooseFileType(dialog, to);
            nameAfterChoosing = nameField(dialog)->text();
            QCOMPARE(nameAfterChoosing, before);
            pressSave(dialog);
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), kDeadlineMs);
        });
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(waitForSave(window));
        QCOMPARE(nameAfterChoosing, typed.isEmpty() ? QStringLiteral("log.txt") : typed);

        QStringList expected{QStringLiteral("log.txt")};
        if (!overwrite)
            expected << written;
        expected.sort();
        QCOMPARE(filesIn(folder()), expected);
        QCOMPARE(readFile(path(written.toStdString())), viewBytes(window));
        // Replacing the existing log.txt asks first.
        const std::optional<MessageBox::Shown> asked = MessageBox::lastShown();
        QCOMPARE(bool(asked), overwrite);
        if (overwrite)
            QCOMPARE(asked->caption, QStringLiteral("Vextrel Внимание:"));
    }

    // A name that is a pattern is refused in the dialog, which stays open; nothing is written.
    void APatternForANameWritesNothing_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("star") << "log.*";
        QTest::newRow("question mark") << "log?.txt";
    }

    void APatternForANameWritesNothing() {
        QFETCH(QString, typed);
        TVextrel& window = makeWindow();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        bool stayedOpen = false;
        whenModalIsOpen([&](QWidget *) {
            QFileDialog *dialog = window.SaveDlg;
            dialog->setDirectory(QString::fromStdString(folder()));
            typeName(dialog, typed);
            MessageBox::setNextAnswer(QMessageBox::Ok);
            pressSave(dialog);
            QTRY_VERIFY_WITH_TIMEOUT(MessageBox::lastShown(), kDeadlineMs);
            stayedOpen = dialog->isVisible();
        });
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(stayedOpen);
        const std::optional<MessageBox::Shown> refused = MessageBox::lastShown();
        QVERIFY(refused);
        QCOMPARE(refused->icon, QMessageBox::Critical);
        QVERIFY(refused->text.contains(typed));
        QCOMPARE(filesIn(folder()), QStringList{});

        // A dialog that hands back a pattern anyway (a desktop's own dialog) gets the same answer.
        MessageBox::resetForTest();
        MessageBox::setNextAnswer(QMessageBox::Ok);
        QVERIFY(saveAs(window, path(typed.toStdString()), 3));
        QVERIFY(MessageBox::lastShown());
        QCOMPARE(MessageBox::lastShown()->text, SaveFileDialog::patternRefusal(typed));
        QCOMPARE(filesIn(folder()), QStringList{});
    }

    void CancelWritesNothing() {
        TVextrel& window = makeWindow();
        FileDialog::setNextAnswer(std::nullopt);
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(FileDialog::wasShown());
        QCOMPARE(filesIn(folder()), QStringList{});
        QVERIFY(!MessageBox::lastShown());
    }

    void OverwriteNoLeavesTheFileYesReplacesIt() {
        TVextrel& window = makeWindow();
        const std::string target = path("log.txt");
        const std::string old(1000, 'x'); // longer than the log, so an append or a write in place shows
        writeFile(target, old);

        MessageBox::setNextAnswer(QMessageBox::No);
        QVERIFY(saveAs(window, path("log"), 1));
        const std::optional<MessageBox::Shown> asked = MessageBox::lastShown();
        QVERIFY(asked);
        QCOMPARE(asked->icon, QMessageBox::Warning);
        QCOMPARE(asked->caption, QStringLiteral("Vextrel Внимание:"));
        QCOMPARE(asked->text,
                 QString::fromStdString(target) + QStringLiteral(" уже существует.\nЗаменить файл?"));
        QCOMPARE(asked->buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(readFile(target), old);
        QCOMPARE(filesIn(folder()), QStringList{"log.txt"});

        MessageBox::setNextAnswer(QMessageBox::Yes);
        QVERIFY(saveAs(window, path("log"), 1));
        QCOMPARE(readFile(target), viewBytes(window));
        QCOMPARE(filesIn(folder()), QStringList{"log.txt"});
    }

    // The question as the user sees it, and a message that arrives while it is open is saved too.
    void RealOverwriteQuestionKeepsReceiving() {
        TVextrel& window = makeWindow();
        QVERIFY(window.startReceiving());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const std::string target = path("log.txt");
        writeFile(target, "old");

        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString caption, text;
        QMessageBox::StandardButtons buttons;
        bool arrived = false;
        std::unique_ptr<BackgroundSend> send;
        const std::string during = defaultLine(3, ownProcessId(), "during the question");
        whenModalIsOpen([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box);
            icon = box->icon();
            caption = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            send = std::make_unique<BackgroundSend>("during the question");
            arrived = QTest::qWaitFor([&] { return viewBytes(window).ends_with(during); }, kDeadlineMs);
            box->button(QMessageBox::Yes)->click();
        });
        QVERIFY(saveAs(window, path("log"), 1));
        QCOMPARE(icon, QMessageBox::Warning);
        QCOMPARE(caption, QStringLiteral("Vextrel Внимание:"));
        QCOMPARE(text, QString::fromStdString(target) + QStringLiteral(" уже существует.\nЗаменить файл?"));
        QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(arrived);
        QCOMPARE(readFile(target), viewBytes(window));
    }

    // The real dialog, chosen in by hand: what arrives while it is open is part of the file.
    void MessageArrivingWhileTheDialogIsOpenIsSaved() {
        TVextrel& window = makeWindow();
        QVERIFY(window.startReceiving());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const std::string during = defaultLine(3, ownProcessId(), "during the dialog");
        bool arrived = false;
        std::unique_ptr<BackgroundSend> send;
        whenModalIsOpen([&](QWidget *modal) {
            QCOMPARE(modal, window.SaveDlg);
            send = std::make_unique<BackgroundSend>("during the dialog");
            arrived = QTest::qWaitFor([&] { return viewBytes(window).ends_with(during); }, kDeadlineMs);
            // Typed as a user does: the dialog keeps its name field while the field has the focus.
            window.SaveDlg->selectNameFilter(kFilters[1]);
            window.SaveDlg->setDirectory(QString::fromStdString(folder()));
            auto *nameField = window.SaveDlg->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(nameField);
            nameField->setText(QStringLiteral("during"));
            static_cast<QDialog *>(window.SaveDlg)->accept(); // QFileDialog::accept, as its Save button does
        });
        QVERIFY(triggerAction(window, "Act_SaveFile"));
        QVERIFY(waitForSave(window));
        QVERIFY(arrived);
        QCOMPARE(filesIn(folder()), QStringList{"during.log"});
        QCOMPARE(readFile(path("during.log")), viewBytes(window));
    }

    void WhilePausedTheHeldEntriesFollowTheView() {
        TVextrel& window = makeWindow();
        QVERIFY(triggerAction(window, "Act_Suspend"));
        window.GetWMCopyData({kPid, "held"});
        QVERIFY(triggerAction(window, "Act_ToCaption"));
        window.GetWMCopyData({kPid, "in header layout"});
        const std::string view = viewBytes(window);
        QCOMPARE(window.intake().HeldLines().size(), std::size_t{2});

        QVERIFY(saveAs(window, path("paused"), 1));
        QCOMPARE(readFile(path("paused.txt")),
                 view + defaultLine(3, kPid, "held") + "\r\n4. PID: 812 \r\nin header layout\r\n");
        // Saving moves nothing into the view.
        QCOMPARE(viewBytes(window), view);
        QCOMPARE(window.intake().HeldLines().size(), std::size_t{2});
        QVERIFY(window.Act_Suspend->isChecked());
    }

    void AfterClearTheFileIsEmpty() {
        TVextrel& window = makeWindow();
        QVERIFY(triggerAction(window, "Act_Suspend"));
        window.GetWMCopyData({kPid, "held"});
        QVERIFY(triggerAction(window, "Act_Clear"));
        QVERIFY(saveAs(window, path("empty"), 3));
        QCOMPARE(readFile(path("empty")), std::string());
    }

    void EveryByteValueRoundTrips() {
        TVextrel& window = makeWindow();
        QVERIFY(window.startReceiving());
        std::string everyByte;
        for (int value = 1; value <= 0xFF; ++value)
            everyByte += static_cast<char>(value);

        window.GetWMCopyData({kPid, everyByte});
        const std::string expected = kInitialView + defaultLine(1, kPid, "first") +
                                     defaultLine(2, kPid, "second") + defaultLine(3, kPid, everyByte) +
                                     defaultLine(4, ownProcessId(), everyByte);
        {
            BackgroundSend send(everyByte);
            QTRY_COMPARE_WITH_TIMEOUT(viewBytes(window), expected, kDeadlineMs);
        }
        QVERIFY(saveAs(window, path("bytes"), 3));
        const std::optional<std::string> file = readFile(path("bytes"));
        QVERIFY(file);
        QCOMPARE(file->size(), expected.size());
        QVERIFY(*file == expected);
    }

    // The file is the log as it was when Save was chosen, held lines included while paused: what
    // arrives, is cleared or is released into the view while the file is written is not in it. Meanwhile
    // the window answers its senders and runs its commands; only Save itself waits for the file.
    void TheFileIsTheLogAsWhenSaveWasChosen_data() {
        QTest::addColumn<bool>("paused");
        QTest::newRow("receiving") << false;
        QTest::newRow("paused") << true;
    }

    void TheFileIsTheLogAsWhenSaveWasChosen() {
        QFETCH(bool, paused);
        TVextrel& window = makeWindow();
        QVERIFY(window.startReceiving());
        std::string chosen = viewBytes(window);
        if (paused) {
            QVERIFY(triggerAction(window, "Act_Suspend"));
            window.GetWMCopyData({kPid, "held"});
            chosen += defaultLine(3, kPid, "held");
        }
        SaveGate gate;
        window.setSaveGate(gate.hold());
        QVERIFY(chooseSave(window, path("log"), 1));
        QVERIFY(gate.waitUntilReached());
        QVERIFY(window.isSaving());

        {
            BackgroundSend send("while saving");
            QVERIFY(QTest::qWaitFor([&] { return send.done(); }, 10000));
        }
        QCOMPARE(window.intake().MessageCount(), paused ? 4 : 3);
        window.GetWMCopyData({kPid, "added while saving"});
        if (paused)
            QVERIFY(triggerAction(window, "Act_Suspend")); // the held lines go into the view
        QVERIFY(viewBytes(window).ends_with(defaultLine(paused ? 5 : 4, kPid, "added while saving")));
        // A second Save is refused until the file is written, also when its handler is reached directly.
        QVERIFY(!window.Act_SaveFile->isEnabled());
        FileDialog::resetForTest();
        FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(path("second")), 1});
        window.Act_SaveFileExecute();
        QVERIFY(!FileDialog::wasShown());
        QVERIFY(triggerAction(window, "Act_Clear"));
        window.GetWMCopyData({kPid, "after Clear"});
        QCOMPARE(viewBytes(window), defaultLine(1, kPid, "after Clear"));

        gate.release();
        QVERIFY(waitForSave(window));
        QCOMPARE(readFile(path("log.txt")), chosen);
        QCOMPARE(filesIn(folder()), QStringList{"log.txt"});
        QVERIFY(!MessageBox::lastShown());
        QVERIFY(window.Act_SaveFile->isEnabled());
        // The log went on as if nothing was saved.
        QCOMPARE(viewBytes(window), defaultLine(1, kPid, "after Clear"));
    }

    // Exit while the file is written closes the window once it is written, and not before: the file is
    // whole or, when its write fails, the error box says so and no temporary file is left.
    void ExitDuringASaveClosesWhenTheFileIsWritten_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("written") << false;
        QTest::newRow("the write fails") << true;
    }

    void ExitDuringASaveClosesWhenTheFileIsWritten() {
        QFETCH(bool, fails);
        TVextrel& window = makeWindow();
        window.GetWMCopyData({kPid, std::string(300, 'z')}); // past the file size limit below
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const std::string chosen = viewBytes(window);
        SaveGate gate;
        window.setSaveGate(gate.hold());
        QVERIFY(chooseSave(window, path("log"), 1));
        QVERIFY(gate.waitUntilReached());
        // The save is under way with its temporary file beside the name it will take.
        const QStringList whileWriting = filesIn(folder());
        QCOMPARE(whileWriting.size(), 1);
        QVERIFY(whileWriting != QStringList{"log.txt"});

        QVERIFY(triggerAction(window, "Act_Exit"));
        QVERIFY(window.isVisible());
        window.GetWMCopyData({kPid, "after Exit"});
        QVERIFY(viewBytes(window).ends_with(defaultLine(4, kPid, "after Exit")));

        MessageBox::setNextAnswer(QMessageBox::Ok);
        {
            std::optional<SmallFileSizeLimit> limit;
            if (fails) {
                limit.emplace();
                QVERIFY(limit->isSet());
            }
            gate.release();
            QVERIFY(waitForSave(window));
        }
        QVERIFY(!window.isVisible());
        const std::optional<MessageBox::Shown> box = MessageBox::lastShown();
        if (fails) {
            QVERIFY(box);
            QCOMPARE(box->text, errorBoxText(EFBIG));
            QCOMPARE(filesIn(folder()), QStringList{});
        } else {
            QVERIFY(!box);
            QCOMPARE(filesIn(folder()), QStringList{"log.txt"});
            QCOMPARE(readFile(path("log.txt")), chosen);
        }
    }

    void FailedSaveShowsTheErrorBoxAndKeepsTheOldFile_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("code");
        QTest::newRow("read-only folder") << "read-only folder" << EACCES;
        QTest::newRow("full device") << "/dev/full" << ENOSPC;
        QTest::newRow("file size limit") << "file size limit" << EFBIG;
    }

    void FailedSaveShowsTheErrorBoxAndKeepsTheOldFile() {
        QFETCH(QString, failure);
        QFETCH(int, code);
        TVextrel& window = makeWindow();
        window.GetWMCopyData({kPid, std::string(300, 'z')});
        const std::string view = viewBytes(window);
        const std::string old = "the old file\r\n";
        writeFile(path("log.txt"), old);
        // The question is answered through the seam; the error box after it is shown and closed.
        MessageBox::setNextAnswer(QMessageBox::Yes);
        bool errorBoxShown = false;
        whenModalIsOpen(
            [&](QWidget *modal) { errorBoxShown = qobject_cast<QMessageBox *>(modal) != nullptr; });

        if (failure == QLatin1String("read-only folder")) {
            QVERIFY(::chmod(folder().c_str(), 0500) == 0);
            {
                WithoutPermissionOverride asUser;
                if (::geteuid() == 0 && !asUser.lowered())
                    QSKIP("root writes into read-only folders");
                QVERIFY(saveAs(window, path("log"), 1));
            }
            QVERIFY(::chmod(folder().c_str(), 0700) == 0);
        } else if (failure == QLatin1String("/dev/full")) {
            if (::access("/dev/full", W_OK) != 0)
                QSKIP("no writable /dev/full");
            QVERIFY(saveAs(window, "/dev/full", 3));
        } else {
            // The kernel refuses to grow a file past the limit, for root too.
            const SmallFileSizeLimit limit;
            QVERIFY(limit.isSet());
            QVERIFY(saveAs(window, path("log"), 1));
        }

        QVERIFY(errorBoxShown);
        const std::optional<MessageBox::Shown> box = MessageBox::lastShown();
        QVERIFY(box);
        QCOMPARE(box->icon, QMessageBox::Critical);
        QCOMPARE(box->caption, QStringLiteral("Vextrel"));
        QCOMPARE(box->text, errorBoxText(code));
        QVERIFY(box->text.startsWith(QStringLiteral("System Error.  Code: %1.\r\n").arg(code)));
        QCOMPARE(box->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // The window is as it was, and the old file is whole, with nothing left beside it.
        QCOMPARE(viewBytes(window), view);
        QCOMPARE(readFile(path("log.txt")), old);
        QCOMPARE(filesIn(folder()), QStringList{"log.txt"});
    }
};

QTEST_MAIN(SaveCommandTest)
#include "SaveCommandTest.moc"
