#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/LoopbackSupport.h"

#include "logger/CommandLine.h"
#include "logger/SyslogBinding.h"

#include <QProcess>
#include <QStatusBar>
#include <QtTest>

using namespace vextrel_test;
using namespace vextrel::test;
using vextrel::syslog::Endpoint;
using vextrel::syslog::Transport;

class CommandLineTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

    static CommandLineResult parse(const QStringList& arguments) {
        return parseCommandLine(QStringList{QStringLiteral("vextrel")} + arguments);
    }

private slots:
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    void ListenersAndNetworksAreTakenFromTheOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<int>("networks");
        QTest::newRow("none") << QStringList{} << QStringList{} << 0;
        QTest::newRow("bare port is loopback")
            << QStringList{"--syslog-udp", "5514"} << QStringList{"udp 127.0.0.1:5514"} << 0;
        QTest::newRow("equals form") << QStringList{"--syslog-tcp=0.0.0.0:6514"}
                                     << QStringList{"tcp 0.0.0.0:6514"} << 0;
        QTest::newRow("repeated, both kinds")
            << QStringList{"--syslog-tcp",   "[::1]:7",     "--syslog-udp",   "1",
                           "--syslog-udp",   "192.0.2.1:2", "--syslog-allow", "10.0.0.0/8",
                           "--syslog-allow", "fd00::/8"}
            << QStringList{"udp 127.0.0.1:1", "udp 192.0.2.1:2", "tcp [::1]:7"} << 2;
    }
    void ListenersAndNetworksAreTakenFromTheOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, endpoints);
        QFETCH(int, networks);
        const CommandLineResult result = parse(arguments);
        QVERIFY2(!result.exitCode, qPrintable(result.error));
        QVERIFY(result.error.isEmpty());
        QStringList got;
        for (const Endpoint& endpoint : result.options.syslogEndpoints)
            got << QString::fromStdString(endpoint.text());
        QCOMPARE(got, endpoints);
        QCOMPARE(static_cast<int>(result.options.allowList.size()), networks);
    }

    void BadValuesEndWithExitCodeTwoAndSayWhy_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("port out of range")
            << QStringList{"--syslog-udp", "70000"}
            << "vextrel: --syslog-udp: \"70000\": the port must be a number from 0 "
               "to 65535";
        QTest::newRow("name instead of address")
            << QStringList{"--syslog-tcp", "example.org:514"}
            << "vextrel: --syslog-tcp: \"example.org:514\": \"example.org\" is not a numeric IPv4 address";
        QTest::newRow("IPv6 without brackets")
            << QStringList{"--syslog-tcp", "::1:514"}
            << "vextrel: --syslog-tcp: \"::1:514\": an IPv6 address goes in brackets, as in [::1]:5514";
        QTest::newRow("bad network")
            << QStringList{"--syslog-allow", "10.0.0.0/40"}
            << "vextrel: --syslog-allow: \"10.0.0.0/40\": the prefix length must be a "
               "number from 0 to 32";
        QTest::newRow("place marker in a bad prefix")
            << QStringList{"--syslog-allow", "10.0.0.0/%2"}
            << "vextrel: --syslog-allow: \"10.0.0.0/%2\": the prefix length must be a number from 0 to 32";
        QTest::newRow("missing value")
            << QStringList{"--syslog-udp"} << "vextrel: Missing value after '--syslog-udp'.";
        QTest::newRow("unknown option")
            << QStringList{"--syslog-sctp", "1"} << "vextrel: Unknown option 'syslog-sctp'.";
        QTest::newRow("stray argument") << QStringList{"5514"} << "vextrel: unexpected argument \"5514\"";
        QTest::newRow("highlight without colour")
            << QStringList{"--highlight", "error"}
            << "vextrel: --highlight: \"error\" is not PATTERN=COLOUR with a colour name or #RRGGBB";
        QTest::newRow("highlight with a bad colour")
            << QStringList{"--highlight", "error=notacolour"}
            << "vextrel: --highlight: \"error=notacolour\" is not PATTERN=COLOUR";
        QTest::newRow("highlight with an empty pattern")
            << QStringList{"--highlight", "=red"} << "vextrel: --highlight: \"=red\" is not PATTERN=COLOUR";
    }
    void BadValuesEndWithExitCodeTwoAndSayWhy() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const CommandLineResult result = parse(arguments);
        QCOMPARE(result.exitCode, std::optional<int>(2));
        QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
        QVERIFY(result.output.isEmpty());
    }

    // Each --highlight is a rule, in the order given; the pattern runs to the last "=".
    void HighlightRulesAreTakenFromTheOptions() {
        const CommandLineResult result =
            parse({"--highlight", "error=red", "--highlight=a=b=#00ff80", "--highlight", "Timeout=yellow"});
        QVERIFY2(!result.exitCode, qPrintable(result.error));
        const std::vector<HighlightRule>& rules = result.options.highlightRules;
        QCOMPARE(rules.size(), std::size_t{3});
        QCOMPARE(rules[0].pattern, QStringLiteral("error"));
        QCOMPARE(rules[0].colour, QColor(Qt::red));
        QCOMPARE(rules[1].pattern, QStringLiteral("a=b"));
        QCOMPARE(rules[1].colour, QColor(0, 255, 128));
        QCOMPARE(rules[2].colour, QColor(Qt::yellow));
        // Any case, as the find bar's default.
        QVERIFY(rules[2].search->matchesIn("a timeout here\n"));

        TVextrel window;
        applyHighlightRules(window, result.options);
        QCOMPARE(window.highlightRules().size(), std::size_t{3});
    }

    void HelpListsTheSyslogOptions() {
        const CommandLineResult result = parse({QStringLiteral("--help")});
        QCOMPARE(result.exitCode, std::optional<int>(0));
        for (const char *option : {"--syslog-udp <[ADDR:]PORT>", "--syslog-tcp <[ADDR:]PORT>",
                                   "--syslog-allow <CIDR>", "--highlight <PATTERN=COLOUR>"})
            QVERIFY2(result.output.contains(QLatin1String(option)), qPrintable(result.output));
    }

    void TheProgramPrintsHelpAndRejectsBadValues() {
        QProcess help;
        help.start(QStringLiteral(VEXTREL_PROGRAM), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(30000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(help.readAllStandardOutput().contains("--syslog-tcp"));

        QProcess bad;
        bad.start(QStringLiteral(VEXTREL_PROGRAM), {QStringLiteral("--syslog-udp"), QStringLiteral("nope")});
        QVERIFY(bad.waitForFinished(30000));
        QCOMPARE(bad.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY2(bad.readAllStandardError().contains("vextrel: --syslog-udp: \"nope\""),
                 "stderr says what was wrong");
    }

    void AListenerThatCannotBindIsReportedAndTheOthersRun() {
        BusyPort busy;
        QVERIFY(busy.port() != 0);
        const CommandLineResult result = parse({QStringLiteral("--syslog-tcp"), QString::number(busy.port()),
                                                QStringLiteral("--syslog-udp"), QStringLiteral("0")});
        QVERIFY(!result.exitCode);
        TVextrel window;
        QVERIFY(window.startReceiving());
        startSyslogListeners(window, result.options);
        const auto listeners = window.syslog().listeners();
        QCOMPARE(listeners.size(), std::size_t{1});
        QCOMPARE(listeners[0].endpoint.transport, Transport::Udp);
        QCOMPARE(window.StatusBar->currentMessage(),
                 QStringLiteral("Cannot listen for syslog on tcp 127.0.0.1:%1: Address already in use")
                     .arg(busy.port()));
        sendDatagram(listeners[0].endpoint.port, "<14>1 - h a 5 - - works");
        QTRY_VERIFY_WITH_TIMEOUT(viewBytes(window).find("1. PID: 5 h a: works\r\n") != std::string::npos,
                                 kDeadlineMs);
    }

    void TheAllowListFromTheCommandLineApplies() {
        const CommandLineResult result =
            parse({QStringLiteral("--syslog-udp"), QStringLiteral("0"), QStringLiteral("--syslog-allow"),
                   QStringLiteral("192.0.2.0/24")});
        QVERIFY(!result.exitCode);
        TVextrel window;
        startSyslogListeners(window, result.options);
        const std::uint16_t port = window.syslog().listeners().at(0).endpoint.port;
        sendDatagram(port, "<14>1 - h a - - - refused");
        QTRY_VERIFY_WITH_TIMEOUT(window.syslog().listeners().at(0).refused == 1, kDeadlineMs);
        QCOMPARE(viewBytes(window), std::string(kInitialView));
    }
};

QTEST_MAIN(CommandLineTest)
#include "CommandLineTest.moc"
