// The tooltip over a line's "PID: N": who sent it, read when its message came, or what a syslog
// message said of its sender.

#include "logger/SenderToolTip.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QProcess>
#include <QTest>

#include <string>

using namespace vextrel_test;

class SenderToolTipTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

    static SenderToolTip *toolTip(TVextrel& window) { return window.findChild<SenderToolTip *>(); }
    // The tooltip over "PID: <pid>" of the line (1 is the first message's).
    static QString tipOfLine(TVextrel& window, std::size_t line) {
        return toolTip(window)->text(window.mmInf->logText().lineStart(line) + 8);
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
        QTRY_VERIFY(!vextrel::test::readFile(cmdline).value_or(std::string()).empty());
        TVextrel window;
        window.GetWMCopyData({pid, "hello"});
        sender.kill();
        QVERIFY(sender.waitForFinished());

        const QString tip = tipOfLine(window, 1);
        QVERIFY2(tip.contains(QStringLiteral("sleep")), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("/bin/sleep 300 7")), qPrintable(tip));
        QVERIFY2(tip.contains(QString::number(pid)), qPrintable(tip));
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
        QCOMPARE(tipOfLine(window, 1),
                 QStringLiteral("Процесс %1 (syslog), важность: err\n[origin ip=\"192.0.2.1\"]")
                     .arg(ownProcessId()));
        // The same pid from a local sender is this test program, read from /proc.
        window.GetWMCopyData({ownProcessId(), "local"});
        const QString localTip = tipOfLine(window, 2);
        QVERIFY2(localTip.contains(QStringLiteral("SenderToolTipTest")), qPrintable(localTip));
    }
};

QTEST_MAIN(SenderToolTipTest)
#include "SenderToolTipTest.moc"
