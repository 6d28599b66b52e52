/*
 * Runs the installed `logger` program against a window that listens on a loopback port chosen by
 * the system, and looks for the resulting line in the log view. One test goes through the message
 * formats and framings row by row; the other first fills a TCP listener with silent connections
 * and then sends one more message. The program runs beside the window's event loop, and the waits
 * keep that loop turning so that connections are accepted and data is read.
 */
#include "tests/logger/VextrelTestSupport.h"

#include "logger/SyslogBinding.h"
#include "logger/UserTexts.h"
#include "tests/support/LoopbackSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace vextrel_test;
using vextrel::syslog::Endpoint;
using vextrel::syslog::Transport;

// A real peer: util-linux `logger` sends over UDP and TCP, in both formats and both TCP framings, to a
// window listening on loopback.
class SyslogLoggerTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private
    // Full path of the program, set once in initTestCase(). The tests can rely on it being filled,
    // since an empty path skips them all.
    QString m_logger;

private slots:
    // A skip at this point applies to the whole class, so a machine without the program reports
    // skipped tests and not failures.
    void initTestCase() {
        QVERIFY(m_runtimeDir.isValid());
        m_logger = QStandardPaths::findExecutable(QStringLiteral("logger"));
        if (m_logger.isEmpty())
            QSKIP("util-linux logger is not installed (Debian package bsdutils); nothing to send with");
    }

    // The row's name is also the text that gets sent, so each pattern ends with the name of its
    // row: rename one and the other must follow. The host name depends on the machine, hence \S+.
    void LoggerMessagesBecomeEntries_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("entry"); // a pattern for the line, after the number
        QTest::newRow("udp rfc5424") << "udp" << QStringList{"--udp", "--rfc5424", "-t", "myapp", "--id=4242"}
                                     << R"(PID: 4242 \S+ myapp: udp rfc5424)";
        QTest::newRow("udp rfc3164") << "udp" << QStringList{"--udp", "--rfc3164", "-t", "oldapp", "--id=77"}
                                     << R"(PID: 77 \S+ oldapp: udp rfc3164)";
        QTest::newRow("tcp rfc5424 octet-count")
            << "tcp" << QStringList{"--tcp", "--rfc5424", "--octet-count", "-t", "tapp", "--id=5"}
            << R"(PID: 5 \S+ tapp: tcp rfc5424 octet-count)";
        // No --id is passed, so no process id arrives and the line shows PID 0. Without
        // --octet-count the message is framed by its line end.
        QTest::newRow("tcp rfc3164 line") << "tcp" << QStringList{"--tcp", "--rfc3164", "-t", "lapp"}
                                          << R"(PID: 0 \S+ lapp: tcp rfc3164 line)";
        // The pattern covers the line up to its end, so the structured data must not show up in
        // it.
        QTest::newRow("tcp rfc5424 structured data")
            << "tcp" << QStringList{"--tcp",   "--rfc5424",  "--octet-count",    "--sd-id",
                                    "zoo@123", "--sd-param", "tiger=\"hungry\"", "-t",
                                    "sd"}
            << R"(PID: 0 \S+ sd: tcp rfc5424 structured data)";
    }
    void LoggerMessagesBecomeEntries() {
        QFETCH(QString, transport);
        QFETCH(QStringList, options);
        QFETCH(QString, entry);
        TVextrel window;
        const Endpoint endpoint{transport == QLatin1String("udp") ? Transport::Udp : Transport::Tcp,
                                "127.0.0.1", 0};
        const auto outcome = window.syslog().listen(endpoint);
        QVERIFY2(outcome.listening, qPrintable(listenOutcomeText(outcome)));
        // The endpoint asked for port 0; the number the program must be given is the one the
        // listener really got.
        const std::uint16_t port = window.syslog().listeners().at(0).endpoint.port;
        const QString text = QString::fromLatin1(QTest::currentDataTag());

        QProcess logger;
        // The row's options go between the destination and the text, which `logger` takes as its
        // last, positional argument.
        logger.start(m_logger, QStringList{"-n", "127.0.0.1", "-P", QString::number(port)} + options +
                                   QStringList{text});
        // Pump while it runs: a TCP peer's connection is accepted by this window's event loop.
        QTRY_VERIFY_WITH_TIMEOUT(logger.state() == QProcess::NotRunning, kDeadlineMs);
        // For UDP this says that the datagram was sent, not that it arrived; the poll below
        // settles that.
        QCOMPARE(logger.exitCode(), 0);
        // Lines in the view end in \r\n and $ matches before the \n, so the \r has to be in the
        // pattern. The leading "1." requires this to be the first message counted.
        const QRegularExpression line(QStringLiteral("^1\\. ") + entry + QStringLiteral("\\r$"),
                                      QRegularExpression::MultilineOption);
        QTRY_VERIFY2_WITH_TIMEOUT(line.match(QString::fromStdString(viewBytes(window))).hasMatch(),
                                  viewBytes(window).c_str(), kDeadlineMs);
    }

    // Senders that connected and went quiet, as many as a listener keeps: the next TCP sender still gets
    // in (the idlest of them goes) and its message is shown.
    void TcpSenderGetsInPastAFullListenerOfIdleOnes() {
        TVextrel window;
        const auto outcome = window.syslog().listen(Endpoint{Transport::Tcp, "127.0.0.1", 0});
        QVERIFY2(outcome.listening, qPrintable(listenOutcomeText(outcome)));
        const std::uint16_t port = window.syslog().listeners().at(0).endpoint.port;
        // The descriptors stay open until the end of the test; closing one earlier would free a
        // place in the listener.
        std::vector<int> idle;
        for (std::size_t i = 0; i < vextrel::syslog::SyslogReceiver::kMaxConnectionsPerListener; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = vextrel::test::loopback(port);
            // The kernel can complete a connection before the window accepts it, so success here
            // does not mean that the listener has counted it.
            QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
            idle.push_back(fd);
        }
        // The listener has to be full before the late sender starts, or getting in would prove
        // nothing.
        QTRY_COMPARE_WITH_TIMEOUT(window.syslog().listeners().at(0).connections, idle.size(), 30000);

        QProcess logger;
        // -T is the short form of --tcp.
        logger.start(m_logger, QStringList{"-n", "127.0.0.1", "-P", QString::number(port), "-T",
                                           "--octet-count", "-t", "late", "past the idle ones"});
        QTRY_VERIFY_WITH_TIMEOUT(logger.state() == QProcess::NotRunning, 30000);
        QCOMPARE(logger.exitCode(), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(viewBytes(window).find(" late: past the idle ones\r\n") !=
                                      std::string::npos,
                                  viewBytes(window).c_str(), 10000);
        // These are this side's descriptors: they need closing even where the window has already
        // dropped its end of the connection.
        for (const int fd : idle)
            ::close(fd);
    }
};

QTEST_MAIN(SyslogLoggerTest)
#include "SyslogLoggerTest.moc"
