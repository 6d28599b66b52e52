// Finding and filtering in lines that a sender coloured with terminal sequences: the view hides the
// sequences, so the find bar and the filter match the text as it is shown, while the log keeps the bytes.

#include "logger/FindBar.h"
#include "logger/MessageBox.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <string>

using namespace vextrel_test;

class ColouredFindTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

    static void send(TVextrel& window, const std::string& text) { window.GetWMCopyData({812, text}); }
    static QString countText(TVextrel& window) { return window.findBar()->CountLabel->text(); }
    static void find(TVextrel& window, const QString& pattern, bool regex = false) {
        QVERIFY(triggerAction(window, "Act_Find"));
        FindBar *bar = window.findBar();
        bar->MatchCase->setChecked(false);
        bar->Regex->setChecked(regex);
        bar->Field->setText(pattern);
        QTRY_VERIFY_WITH_TIMEOUT(!bar->isCounting(), kDeadlineMs);
    }

private slots:
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }
    void init() { MessageBox::resetForTest(); }

    // The word shown is found and selected from its first shown character to its last, over the
    // sequence inside it; the bytes of the sequences are not found.
    void FindSelectsTheShownWordInAColouredLine_data() {
        QTest::addColumn<bool>("regex");
        QTest::newRow("literal") << false;
        QTest::newRow("regular expression") << true;
    }

    void FindSelectsTheShownWordInAColouredLine() {
        QFETCH(bool, regex);
        TVextrel window;
        const std::string coloured = "build \x1b[1;31merr\x1b[0mor: disk";
        send(window, coloured);
        send(window, "plain error");
        find(window, regex ? QStringLiteral("build er+or: \\w+$") : QStringLiteral("error"), regex);
        const std::string bytes = viewBytes(window);
        const std::size_t word = bytes.find(regex ? "build" : "err\x1b");
        QCOMPARE(countText(window), regex ? QStringLiteral("1 из 1") : QStringLiteral("1 из 2"));
        QCOMPARE(window.mmInf->anchorPosition(), word);
        QCOMPARE(window.mmInf->cursorPosition(), bytes.find("or: disk") + (regex ? 8 : 2));
        QCOMPARE(window.mmInf->selectedBytes(),
                 regex ? std::string("build \x1b[1;31merr\x1b[0mor: disk") : std::string("err\x1b[0mor"));
        if (!regex) {
            QVERIFY(triggerAction(window, "Act_FindNext"));
            QCOMPARE(countText(window), QStringLiteral("2 из 2"));
            QCOMPARE(window.mmInf->selectedBytes(), std::string("error"));
            QVERIFY(triggerAction(window, "Act_FindPrev"));
            QCOMPARE(window.mmInf->anchorPosition(), word);
        }

        find(window, QStringLiteral("31m"));
        QVERIFY(!window.findBar()->currentMatch());
        QVERIFY(viewBytes(window).find(coloured) != std::string::npos); // the log keeps the bytes
    }

    // The filter decides by the text shown, for the entries in the log and for those that arrive.
    void TheFilterKeepsAnEntryWhoseShownTextMatches() {
        TVextrel window;
        send(window, "\x1b[32mke\x1b[0mep a");
        send(window, "drop \x1b[1mb\x1b[0m");
        send(window, "keep c");
        find(window, QStringLiteral("keep"));
        window.findBar()->OnlyMatching->setChecked(true);
        QCOMPARE(viewBytes(window),
                 std::string("1. PID: 812 \x1b[32mke\x1b[0mep a\r\n3. PID: 812 keep c\r\n"));
        QCOMPARE(window.findBar()->ShownLabel->text(), QStringLiteral("показано 2 из 3"));

        send(window, "\x1b[1mkee\x1b[0mp d");
        send(window, "dr\x1b[1mop e");
        QCOMPARE(viewBytes(window), std::string("1. PID: 812 \x1b[32mke\x1b[0mep a\r\n3. PID: 812 keep c\r\n"
                                                "4. PID: 812 \x1b[1mkee\x1b[0mp d\r\n"));

        // The hidden bytes match nothing: hiding what holds "1m" hides no entry.
        find(window, QStringLiteral("1m"));
        window.findBar()->HideMatching->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(window.findBar()->ShownLabel->text(), QStringLiteral("показано 5 из 5"),
                                  kDeadlineMs);
    }
};

QTEST_MAIN(ColouredFindTest)
#include "ColouredFindTest.moc"
