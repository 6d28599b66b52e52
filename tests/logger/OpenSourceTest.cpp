#include "logger/LogTextView.h"
#include "logger/SourceOpener.h"
#include "logger/Unit1.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QFontMetricsF>
#include <QStatusBar>
#include <QTest>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace vextrel_test;

namespace {

// What the editor or the desktop was asked to open.
struct Launches {
    std::vector<QStringList> editor; // program first
    QStringList desktop;
};

// desktopHasHandler: whether the desktop has a program for the file (a bare window manager has none).
std::unique_ptr<SourceOpener> recordingOpener(Launches& launches, std::optional<QString> editorTemplate,
                                              bool desktopHasHandler = true) {
    return std::make_unique<SourceOpener>(
        [&launches](const QString& program, const QStringList& arguments) {
            launches.editor.push_back(QStringList{program} + arguments);
            return true;
        },
        [&launches, desktopHasHandler](const QString& file) {
            launches.desktop.append(file);
            return desktopHasHandler;
        },
        std::move(editorTemplate));
}

void writeFile(const std::string& path) {
    std::ofstream(path) << "int main() {}\n";
}

} // namespace

// Opening the source a message names: the editor's argument vector from its template, never a shell;
// only an existing regular file of this machine.
class OpenSourceTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir;

private slots:
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    void theTemplateBecomesAnArgumentVector_data() {
        QTest::addColumn<QString>("editorTemplate");
        QTest::addColumn<QStringList>("expected");
        const QString f = QStringLiteral("/src/a b.c");
        QTest::newRow("code") << QStringLiteral("code -g %f:%l") << QStringList{"code", "-g", f + ":12"};
        QTest::newRow("kate") << QStringLiteral("kate -l %l %f") << QStringList{"kate", "-l", "12", f};
        QTest::newRow("emacsclient") << QStringLiteral("emacsclient +%l %f")
                                     << QStringList{"emacsclient", "+12", f};
        QTest::newRow("quoted program, a percent sign")
            << QStringLiteral("\"/opt/my editor/ed\" --at=100%% %f")
            << QStringList{"/opt/my editor/ed", "--at=100%", f};
        QTest::newRow("shell characters stay words")
            << QStringLiteral("ed %f; rm -rf ~") << QStringList{"ed", f + ";", "rm", "-rf", "~"};
    }
    void theTemplateBecomesAnArgumentVector() {
        QFETCH(QString, editorTemplate);
        QFETCH(QStringList, expected);
        QCOMPARE(SourceOpener::arguments(editorTemplate, QStringLiteral("/src/a b.c"), 12), expected);
    }

    // What is refused, and what a file name from another program can and cannot do.
    void onlyAnExistingRegularFileOfThisMachineIsOpened() {
        TempFolder folder;
        writeFile(folder.file("main.c"));
        writeFile(folder.file("-e"));
        ::mkfifo(folder.file("fifo").c_str(), 0600);
        const QString base = QString::fromStdString(folder.path());
        struct Case {
            const char *what;
            SourceOpener::Source source;
            SourceOpener::Outcome outcome;
            QString opened; // the file argument the editor got
        };
        const QString main = QString::fromStdString(folder.file("main.c"));
        const std::vector<Case> cases = {
            {"an absolute file", {main, 3, {}, false}, SourceOpener::Outcome::Opened, main},
            {"relative to the sender's folder",
             {"main.c", 3, base, false},
             SourceOpener::Outcome::Opened,
             main},
            {"relative with no folder known", {"main.c", 3, {}, false}, SourceOpener::Outcome::NoFile, {}},
            {"a syslog message's file", {main, 3, {}, true}, SourceOpener::Outcome::Remote, {}},
            {"a file that is not there", {main + "x", 3, {}, false}, SourceOpener::Outcome::NoFile, {}},
            {"a folder", {base, 3, {}, false}, SourceOpener::Outcome::NoFile, {}},
            {"a FIFO",
             {QString::fromStdString(folder.file("fifo")), 3, {}, false},
             SourceOpener::Outcome::NoFile,
             {}},
            {"a device", {"/dev/zero", 3, {}, false}, SourceOpener::Outcome::NoFile, {}},
            {"a name that looks like an option goes as a path",
             {"-e", 3, base, false},
             SourceOpener::Outcome::Opened,
             QString::fromStdString(folder.file("-e"))},
        };
        for (const Case& c : cases) {
            Launches launches;
            const std::unique_ptr<SourceOpener> opener =
                recordingOpener(launches, QStringLiteral("ed +%l %f"));
            QCOMPARE(opener->open(c.source), c.outcome);
            if (c.opened.isEmpty()) {
                QVERIFY2(launches.editor.empty(), c.what);
            } else {
                QCOMPARE(launches.editor.size(), std::size_t{1});
                QCOMPARE(launches.editor[0], (QStringList{"ed", "+3", c.opened}));
            }
        }
        // Without VEXTREL_EDITOR the desktop's handler gets the file, and cannot be told the line.
        Launches launches;
        QCOMPARE(recordingOpener(launches, QString())->open({main, 3, {}, false}),
                 SourceOpener::Outcome::OpenedWithoutLine);
        QCOMPARE(launches.desktop, QStringList{main});
        QVERIFY(launches.editor.empty());
        // A desktop with no program for it: the file is there all the same.
        QCOMPARE(recordingOpener(launches, QString(), false)->open({main, 3, {}, false}),
                 SourceOpener::Outcome::NoHandler);
    }

    // Without VEXTREL_EDITOR, on a desktop that has no program for the file, the status bar says that
    // VEXTREL_EDITOR is what opens it, not that the file is missing.
    void withoutAnEditorOrADesktopHandlerTheStatusBarNamesVextrelEditor() {
        TempFolder folder;
        const std::string file = folder.file("main.c");
        writeFile(file);
        const MarkingTranslator translator;
        TVextrel window;
        Launches launches;
        window.setSourceOpener(recordingOpener(launches, QString(), false));
        vextrel::LogMessage located(ownProcessId(), "located");
        located.fields = vextrel::MessageFields{};
        located.fields->file = file;
        located.fields->line = 12;
        window.GetWMCopyData(located);
        window.mmInf->setCursorPosition(window.mmInf->logText().lineStart(1));
        QVERIFY(triggerAction(window, "Act_OpenSource"));
        QCOMPARE(launches.desktop, QStringList{QString::fromStdString(file)});
        const QString message = window.StatusBar->currentMessage();
        QVERIFY2(message.contains(QStringLiteral("VEXTREL_EDITOR")) &&
                     !message.contains(QStringLiteral("не найден")),
                 qPrintable(message));
        QVERIFY2(MarkingTranslator::isMarked(message), qPrintable(message));
    }

    // In the window: a double click on a line that names its source opens it there, and so does the
    // context menu's command; on a plain line a double click selects a word as before, and a syslog
    // line opens nothing and says why.
    void aDoubleClickOrTheCommandOpensTheLinesSource() {
        TempFolder folder;
        writeFile(folder.file("main.c"));
        const std::string file = folder.file("main.c");
        TVextrel window;
        Launches launches;
        window.setSourceOpener(recordingOpener(launches, QStringLiteral("ed +%l %f")));
        window.resize(800, 400);
        window.show();
        vextrel::LogMessage located(ownProcessId(), "located");
        located.fields = vextrel::MessageFields{};
        located.fields->file = file;
        located.fields->line = 12;
        window.GetWMCopyData(located);
        window.GetWMCopyData({ownProcessId(), "plain"});
        vextrel::LogMessage remote(7, "remote");
        remote.severity = 3;
        remote.structuredData = "-";
        remote.fields = located.fields; // what a forged one could say
        window.GetWMCopyData(remote);
        LogTextView *view = window.mmInf;
        view->applyPendingChanges();
        const QFontMetricsF metrics(view->font());
        const auto rowPoint = [&](int row) { return QPointF(30, metrics.height() * (row + 0.5)).toPoint(); };

        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, rowPoint(1));
        QCOMPARE(launches.editor.size(), std::size_t{1});
        QCOMPARE(launches.editor[0], (QStringList{"ed", "+12", QString::fromStdString(file)}));
        QVERIFY(!view->hasSelection());

        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, rowPoint(2));
        QCOMPARE(launches.editor.size(), std::size_t{1});
        QVERIFY(view->hasSelection()); // a word of the plain line

        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, rowPoint(3));
        QCOMPARE(launches.editor.size(), std::size_t{1});
        QVERIFY(window.StatusBar->currentMessage().contains(QStringLiteral("syslog")));

        view->setCursorPosition(view->logText().lineStart(1));
        QVERIFY(triggerAction(window, "Act_OpenSource"));
        QCOMPARE(launches.editor.size(), std::size_t{2});
    }
};

QTEST_MAIN(OpenSourceTest)
#include "OpenSourceTest.moc"
