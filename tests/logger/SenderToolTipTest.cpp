// The tooltip over a line's "PID: N": who sent it, read when its message came, or what a syslog
// message said of its sender; what other programs wrote shown as plain text, bounded.

#include "logger/SenderToolTip.h"
#include "engine/log/Intake.h"
#include "engine/log/LogDocument.h"
#include "logger/LogTextView.h"
#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/FakeProc.h"

#include <QDateTime>
#include <QProcess>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <optional>
#include <string>

using namespace vextrel_test;
using namespace std::string_literals;
using vextrel::test::FakeProc;

namespace {

// What QToolTip shows of a tooltip's text: rich text when its first line looks like markup, else the
// text as it is.
QString seen(const QString& tip) {
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// A log whose senders are made up in a folder laid out like /proc, shown in a view with the tooltip.
struct MadeUpSenders {
    FakeProc proc;
    vextrel::LogDocument document{kInitialView, vextrel::ProcessTable(proc.root())};
    LogTextView view{document.shownText()};
    ViewFollowsDocument follows{document, view};
    SenderToolTip *toolTip = new SenderToolTip(&view, document.entries()); // the view's child
    vextrel::Options options;
    vextrel::Intake intake{options, document.entries(), [] { return vextrel::TimeOfDay{14, 5, 9}; }};

    // The tooltip over "PID: <pid>" of the last message's line.
    QString tipOfLast() {
        const vextrel::LogText& text = view.logText();
        return toolTip->text(text.lineStart(text.lineCount() - 2) + 8);
    }
};

struct Sender {
    std::string exe;
    std::string cmdline;
    std::string structuredData; // a syslog message's, when not empty
};

} // namespace

Q_DECLARE_METATYPE(Sender)

class SenderToolTipTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

    static SenderToolTip *toolTip(TVextrel& window) { return window.findChild<SenderToolTip *>(); }
    // The tooltip over "PID: <pid>" of the line (1 is the first message's).
    static QString tipOfLine(TVextrel& window, std::size_t line) {
        return toolTip(window)->text(window.mmInf->logText().lineStart(line) + 8);
    }

    // A point of the view's viewport over the character at pos.
    static std::optional<QPoint> pointOver(const LogTextView& view, std::size_t pos) {
        const QSize size = view.viewport()->size();
        for (int y = 1; y < size.height(); y += 2)
            for (int x = 1; x < size.width(); x += 2)
                if (view.textPositionAt({x, y}) == pos)
                    return QPoint(x, y);
        return std::nullopt;
    }

private slots:
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    void NamesASenderThatHasExited() {
        QProcess sender;
        sender.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300"), QStringLiteral("7")});
        QVERIFY(sender.waitForStarted());
        const auto pid = static_cast<std::uint32_t>(sender.processId());
        // The closing of the exec pipe that waitForStarted sees comes before the new image's arguments
        // are in place; a real sender has been running a while.
        const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        QTRY_VERIFY_WITH_TIMEOUT(!vextrel::test::readFile(cmdline).value_or(std::string()).empty(),
                                 kDeadlineMs);
        TVextrel window;
        window.GetWMCopyData({pid, "hello"});
        sender.kill();
        QVERIFY(sender.waitForFinished());

        QCOMPARE(seen(tipOfLine(window, 1)), QStringLiteral("Процесс %1: sleep\n/bin/sleep 300 7").arg(pid));
        // Not over the text of the message, nor over the first line.
        const vextrel::LogText& text = window.mmInf->logText();
        QVERIFY(toolTip(window)->text(text.lineEnd(1) - 1).isEmpty());
        QVERIFY(toolTip(window)->text(3).isEmpty());
    }

    // A syslog message names a process of its own machine: the tooltip tells what the message said
    // (severity, structured data), not what this machine's /proc says about that pid.
    void OfASyslogSenderComesFromItsMessage() {
        TVextrel window;
        vextrel::LogMessage message{ownProcessId(), "web01 nginx: started"};
        message.severity = 3;
        message.structuredData = R"([origin ip="192.0.2.1"])";
        window.GetWMCopyData(message);
        QCOMPARE(seen(tipOfLine(window, 1)),
                 QStringLiteral("Процесс %1 (syslog), важность: err\n[origin ip=\"192.0.2.1\"]")
                     .arg(ownProcessId()));
        // The same pid from a local sender is this test program, read from /proc.
        window.GetWMCopyData({ownProcessId(), "local"});
        const QString localTip = seen(tipOfLine(window, 2));
        QVERIFY2(localTip.contains(QStringLiteral("SenderToolTipTest")), qPrintable(localTip));
    }

    // What the message itself carried follows the sender, each as plain text: the level in words (the
    // colour is never the only sign), the sender's time to the microsecond, the place and the thread.
    void SaysWhatTheMessageCarried() {
        TVextrel window;
        vextrel::LogMessage message{ownProcessId(), "disk full"};
        vextrel::MessageFields fields;
        fields.level = 2;
        fields.time = 1766170800123456789ull;
        fields.file = "src/<b>disk.c";
        fields.line = 12;
        fields.function = "check";
        fields.category = "app.disk";
        fields.threadId = 77;
        fields.threadName = "worker";
        message.fields = fields;
        window.GetWMCopyData(message);
        const QString tip = seen(tipOfLine(window, 1));
        const QString expectedTime =
            QDateTime::fromMSecsSinceEpoch(1766170800123).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.")) +
            QStringLiteral("123456");
        for (const QString& line :
             {QStringLiteral("Уровень: предупреждение"), QStringLiteral("Время отправителя: ") + expectedTime,
              QStringLiteral("Место: src/<b>disk.c:12"), QStringLiteral("Функция: check"),
              QStringLiteral("Категория: app.disk"), QStringLiteral("Поток: worker (77)")})
            QVERIFY2(tip.split(u'\n').contains(line), qPrintable(tip));
        // A level alone, as vexlink --level sends it.
        vextrel::LogMessage levelOnly{ownProcessId(), "only a level"};
        levelOnly.fields = vextrel::MessageFields{};
        levelOnly.fields->level = 3;
        window.GetWMCopyData(levelOnly);
        QVERIFY(seen(tipOfLine(window, 2)).split(u'\n').contains(QStringLiteral("Уровень: ошибка")));
    }

    // Vextrel sits beside the program being debugged, which has the focus: hovering a line's "PID: N"
    // shows who sent it all the same.
    void ShowsWhileAnotherWindowIsActive() {
        TVextrel window;
        window.setTrayAvailableForTest(false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.GetWMCopyData({ownProcessId(), "hello"});
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(other.isActiveWindow(), kDeadlineMs);
        QVERIFY(!window.isActiveWindow());

        const std::optional<QPoint> over = pointOver(*window.mmInf, window.mmInf->logText().lineStart(1) + 8);
        QVERIFY(over);
        QTest::mouseMove(window.mmInf->viewport(), *over);
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), kDeadlineMs);
        QCOMPARE(QToolTip::text(), tipOfLine(window, 1));
        QToolTip::hideText();
    }

    // Names, arguments and structured data come from other programs: the tooltip shows them as they
    // are, never as markup (a program named "<b>make" would hide some of its arguments, an image
    // would be loaded from any path, a FIFO would block the window, /dev/zero would fill its memory).
    void ShowsOtherProgramsTextAsPlainText_data() {
        QTest::addColumn<Sender>("sender");
        QTest::addColumn<QString>("expected"); // %1 is the pid
        QTest::newRow("bold program") << Sender{"/tmp/<b>make", "<b>make\0all\0"s, {}}
                                      << QStringLiteral("Процесс %1: <b>make\n<b>make all");
        QTest::newRow("images") << Sender{"/tmp/<img src=fifo>", "x\0<img src=/dev/zero>\0"s, {}}
                                << QStringLiteral("Процесс %1: <img src=fifo>\nx <img src=/dev/zero>");
        QTest::newRow("entity") << Sender{"/usr/bin/&lt;b&gt;", "&amp;\0"s, {}}
                                << QStringLiteral("Процесс %1: &lt;b&gt;\n&amp;");
        // A line break or an escape in an argument makes no line of its own and moves nothing.
        QTest::newRow("control characters") << Sender{"/usr/bin/x", "x\0a\nb\x1b[2J\tc\xe2\x80\xae\0"s, {}}
                                            << QStringLiteral("Процесс %1: x\nx a\uFFFDb\uFFFD[2J c\uFFFD");
        QTest::newRow("syslog structured data")
            << Sender{{}, {}, R"([x@1 a="<img src=/dev/zero>"])"}
            << QStringLiteral("Процесс %1 (syslog), важность: err\n[x@1 a=\"<img src=/dev/zero>\"]");
    }
    void ShowsOtherProgramsTextAsPlainText() {
        QFETCH(Sender, sender);
        QFETCH(QString, expected);
        MadeUpSenders log;
        QVERIFY(log.proc.isValid());
        QVERIFY(log.proc.start({42, 1, sender.exe, sender.cmdline}));
        vextrel::LogMessage message{42, "hello"};
        if (!sender.structuredData.empty()) {
            message.severity = 3;
            message.structuredData = sender.structuredData;
        }
        log.intake.accept(message);
        const QString tip = log.tipOfLast();
        QCOMPARE(seen(tip), expected.arg(42));
    }

    // A command line may be a megabyte long (one line of it took seconds to lay out, and the window was
    // dead meanwhile): the tooltip shows its start, in lines of a readable width, ending in "…".
    void ShowsTheStartOfALongCommandLineWrapped_data() {
        QTest::addColumn<QByteArray>("cmdline");
        QTest::addColumn<bool>("cut");
        QTest::newRow("one long word") << QByteArray(1024 * 1024, 'a') << true;
        QTest::newRow("many arguments") << QByteArray("make\0").repeated(200000) << true;
        QTest::newRow("four-byte characters") << QByteArray("\xf0\x9f\x98\x80").repeated(100000) << true;
        QTest::newRow("just fits") << QByteArray(SenderToolTip::kShownChars, 'a') << false;
    }
    void ShowsTheStartOfALongCommandLineWrapped() {
        QFETCH(QByteArray, cmdline);
        QFETCH(bool, cut);
        MadeUpSenders log;
        QVERIFY(log.proc.isValid());
        QVERIFY(log.proc.start({42, 1, "/usr/bin/x", cmdline.toStdString()}));
        log.intake.accept({42, "hello"});
        QStringList lines = seen(log.tipOfLast()).split(QLatin1Char('\n'));
        QCOMPARE(lines.takeFirst(), QStringLiteral("Процесс 42: x"));
        const QString shown = lines.join(QString());
        QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
        QVERIFY(shown.size() <= SenderToolTip::kShownChars + 1);
        QVERIFY(shown.size() >= SenderToolTip::kShownChars - 1);
        QCOMPARE(shown.left(40), QString::fromUtf8(cmdline.left(400).replace('\0', ' ')).left(40));
        // The "…" stays on the line it ends.
        for (const QString& line : lines)
            QVERIFY2(line.size() <= SenderToolTip::kLineChars + (line.endsWith(QChar(0x2026)) ? 1 : 0),
                     qPrintable(line));
        QVERIFY(lines.last() != QString(QChar(0x2026)));
    }
};

QTEST_MAIN(SenderToolTipTest)
#include "SenderToolTipTest.moc"
