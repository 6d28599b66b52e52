/*
 * Tests how the program's arguments become options and what those options then do to a window.
 * Most tests go through parse(), which calls parseCommandLine and gets a CommandLineResult: an
 * empty exitCode means the program should go on to run, while a set one means it should end, with
 * text in output or in error. Other tests hand the parsed options to startLogFile,
 * applyHighlightRules or startSyslogListeners and look at the TVextrel window, the files written
 * or the datagrams taken. One test starts the built program itself, to check its exit codes and
 * the streams it writes to.
 */
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/LoopbackSupport.h"

#include "logger/CommandLine.h"
#include "logger/LogFileBinding.h"
#include "logger/SyslogBinding.h"

#include "generated/Version.h"

#include <QProcess>
#include <QStatusBar>
#include <QtTest>

using namespace vextrel_test;
using namespace vextrel::test;
using vextrel::syslog::Endpoint;
using vextrel::syslog::Transport;

// Parsing and applying are separate steps here: parse() yields plain data, and files are opened
// and ports bound by the start functions. That is why a log file that cannot be opened or a busy
// port still gives a result without an exit code, unlike a malformed value.
class CommandLineTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

    // The first element stands where argv holds the program's name, so the arguments under test
    // begin at index 1. Without it the first option would be taken for the name.
    static CommandLineResult parse(const QStringList& arguments) {
        return parseCommandLine(QStringList{QStringLiteral("vextrel")} + arguments);
    }

private slots:
    // When this check fails, Qt Test runs none of the test functions, so no window is made with
    // addresses outside the private directory.
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    // Each row gives the arguments, the endpoints expected as text, and the number of allowed
    // networks.
    void ListenersAndNetworksAreTakenFromTheOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<int>("networks");
        QTest::newRow("none") << QStringList{} << QStringList{} << 0;
        QTest::newRow("bare port is loopback")
            << QStringList{"--syslog-udp", "5514"} << QStringList{"udp 127.0.0.1:5514"} << 0;
        QTest::newRow("equals form") << QStringList{"--syslog-tcp=0.0.0.0:6514"}
                                     << QStringList{"tcp 0.0.0.0:6514"} << 0;
        // The result is grouped by kind and not by position: the TCP endpoint is given first but
        // expected last, after the UDP ones, which keep their own order. The networks may mix IPv4
        // and IPv6 and are counted together, here 2.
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
        // The lists are compared whole, so a change in the order of the endpoints fails the test
        // as well as a wrong address.
        QCOMPARE(got, endpoints);
        QCOMPARE(static_cast<int>(result.options.allowList.size()), networks);
    }

    // The expected texts are beginnings, not whole messages, because more may follow them, such as
    // the help hint. Each names the option and quotes the value as it was typed.
    void BadValuesEndWithExitCodeTwoAndSayWhy_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("port out of range") << QStringList{"--syslog-udp", "70000"}
                                           << "vextrel: --syslog-udp: «70000»: порт — число от 0 до 65535";
        // Host names are not looked up: an address has to be numeric, so a name is an error at
        // parsing and not at binding.
        QTest::newRow("name instead of address")
            << QStringList{"--syslog-tcp", "example.org:514"}
            << "vextrel: --syslog-tcp: «example.org:514»: «example.org» — не числовой адрес IPv4";
        // In "::1:514" the last colon could belong to the address or come before the port, so
        // brackets are demanded.
        QTest::newRow("IPv6 without brackets") << QStringList{"--syslog-tcp", "::1:514"}
                                               << "vextrel: --syslog-tcp: «::1:514»: адрес IPv6 пишется в "
                                                  "квадратных скобках, например [::1]:5514";
        QTest::newRow("bad network")
            << QStringList{"--syslog-allow", "10.0.0.0/40"}
            << "vextrel: --syslog-allow: «10.0.0.0/40»: длина префикса — число от 0 до 32";
        // The value holds "%2", which QString::arg would take for a place to fill if the message
        // went through another arg() after the value was inserted. It has to come out as typed.
        QTest::newRow("place marker in a bad prefix")
            << QStringList{"--syslog-allow", "10.0.0.0/%2"}
            << "vextrel: --syslog-allow: «10.0.0.0/%2»: длина префикса — число от 0 до 32";
        // This text and the one for the unknown option are Qt's own, from QCommandLineParser,
        // hence in English; the program adds its name in front.
        QTest::newRow("missing value")
            << QStringList{"--syslog-udp"} << "vextrel: Missing value after '--syslog-udp'.";
        QTest::newRow("unknown option")
            << QStringList{"--syslog-sctp", "1"} << "vextrel: Unknown option 'syslog-sctp'.";
        QTest::newRow("a second file") << QStringList{"a.log", "b.log"} << "vextrel: лишний аргумент «b.log»";
        // Sizes are whole numbers with an optional suffix, so 1.5G is refused and not rounded.
        QTest::newRow("size with a fraction")
            << QStringList{"--log-rotate", "1.5G"}
            << "vextrel: --log-rotate: «1.5G» — не размер (байты или число с K, M или G)";
        QTest::newRow("size zero") << QStringList{"--log-rotate", "0"}
                                   << "vextrel: --log-rotate: «0» — не размер (байты или число с K, M или G)";
        // A count of kept files has no meaning without rotation, so the option alone is an error,
        // even though 3 is a valid count.
        QTest::newRow("files kept without rotation")
            << QStringList{"--log-keep", "3"} << "vextrel: --log-keep: нужен --log-rotate";
        // The argument after --log-keep is taken as its value although it begins with a dash, so
        // the complaint is about the range 0 to 1000 and not about an unknown option "-1".
        // Rotation is given too, to keep the error of the row above out of the way.
        QTest::newRow("negative count") << QStringList{"--log-rotate", "1M", "--log-keep", "-1"}
                                        << "vextrel: --log-keep: «-1» — не число от 0 до 1000";
        QTest::newRow("memory limit without a size")
            << QStringList{"--memory-limit", "lots"}
            << "vextrel: --memory-limit: «lots» — не размер (байты или число с K, M или G)";
        QTest::newRow("empty file name")
            << QStringList{"--log-file", ""} << "vextrel: --log-file: пустое имя файла";
        QTest::newRow("highlight without colour")
            << QStringList{"--highlight", "error"}
            << "vextrel: --highlight: «error» — не ОБРАЗЕЦ=ЦВЕТ с именем цвета или #RRGGBB";
        QTest::newRow("highlight with a bad colour")
            << QStringList{"--highlight", "error=notacolour"}
            << "vextrel: --highlight: «error=notacolour» — не ОБРАЗЕЦ=ЦВЕТ";
        QTest::newRow("highlight with an empty pattern")
            << QStringList{"--highlight", "=red"} << "vextrel: --highlight: «=red» — не ОБРАЗЕЦ=ЦВЕТ";
    }
    // Errors end with code 2 and leave output empty, so nothing meant for standard error reaches
    // standard output.
    void BadValuesEndWithExitCodeTwoAndSayWhy() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const CommandLineResult result = parse(arguments);
        QCOMPARE(result.exitCode, std::optional<int>(2));
        QVERIFY2(result.error.startsWith(error), qPrintable(result.error));
        QVERIFY(result.output.isEmpty());
    }

    // The last row shows that a valid option before --version does not stop the version from being
    // printed.
    void VersionIsPrintedAsVexlinkPrintsIt_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--version") << QStringList{"--version"};
        QTest::newRow("-v") << QStringList{"-v"};
        QTest::newRow("after other options") << QStringList{"--syslog-udp", "5514", "--version"};
    }
    void VersionIsPrintedAsVexlinkPrintsIt() {
        QFETCH(QStringList, arguments);
        const CommandLineResult result = parse(arguments);
        QCOMPARE(result.exitCode, std::optional<int>(0));
        // The version is joined to its neighbours by the preprocessor, so VEXTREL_VERSION has to
        // be a string literal.
        QCOMPARE(result.output, QStringLiteral("vextrel " VEXTREL_VERSION "\n"));
        QVERIFY(result.error.isEmpty());
    }

    // The defaults are no file, a rotation size of 0, which means no rotation, and 4 files to
    // keep. The suffixes are powers of 1024: 10M is 10 << 20, or 10485760 bytes, and 1G is 1 <<
    // 30.
    void LogFileOptionsAreTaken_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("file");
        QTest::addColumn<qulonglong>("rotate");
        QTest::addColumn<uint>("keep");
        QTest::newRow("none: nothing written") << QStringList{} << QString() << 0ull << 4u;
        QTest::newRow("all three") << QStringList{"--log-file", "/tmp/x.log", "--log-rotate",
                                                  "10M",        "--log-keep", "2"}
                                   << "/tmp/x.log" << (10ull << 20) << 2u;
        // Rotation may be given without --log-file, and zero kept files is a valid count once
        // rotation is on.
        QTest::newRow("rotation for the menu's files")
            << QStringList{"--log-rotate=1G", "--log-keep=0"} << QString() << (1ull << 30) << 0u;
    }
    void LogFileOptionsAreTaken() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, file);
        QFETCH(qulonglong, rotate);
        QFETCH(uint, keep);
        const CommandLineResult result = parse(arguments);
        QVERIFY2(!result.exitCode, qPrintable(result.error));
        QCOMPARE(result.options.logFile, file);
        QCOMPARE(result.options.logRotate, rotate);
        QCOMPARE(result.options.logKeep, keep);
    }

    // No option leaves the limit unset, which differs from a limit of zero. 128M becomes 128 <<
    // 20, or 134217728 bytes.
    void TheMemoryLimitIsTaken() {
        QVERIFY(!parse({}).options.memoryLimit);
        const CommandLineResult result = parse({"--memory-limit", "128M"});
        QVERIFY2(!result.exitCode, qPrintable(result.error));
        QCOMPARE(result.options.memoryLimit, std::optional<std::uint64_t>(std::uint64_t{128} << 20));
        QCOMPARE(parse({"--memory-limit=2G"}).options.memoryLimit, std::optional<std::uint64_t>(2ull << 30));
    }

    // --log-file writes from the log's first line, rotated as asked; a file that cannot be opened is
    // reported in the status bar and the program goes on.
    void TheLogFileStartsWithTheWindow() {
        // The limit of 40 bytes lies between the parts written: the heading takes 29 bytes with
        // its line end and the entry 22. Together they make 51, so the heading is moved to
        // run.log.1 and the entry begins a new run.log.
        const TempFolder folder;
        const QString file = QString::fromStdString(folder.file("run.log"));
        const CommandLineResult result = parse({"--log-file", file, "--log-rotate", "40", "--log-keep", "1"});
        QVERIFY(!result.exitCode);
        {
            // This window lives in its own block so that it is gone, and its writing ended, before
            // the files are read.
            TVextrel window;
            startLogFile(window, result.options);
            QVERIFY(window.Act_LogToFile->isChecked());
            window.GetWMCopyData({1, "0123456789"});
        }
        QCOMPARE(readFile(folder.file("run.log")), std::string("1. PID: 1 0123456789\r\n"));
        QCOMPARE(readFile(folder.file("run.log.1")), std::string("Debug  message information:\r\n"));

        // The folder "none" does not exist, so opening fails when startLogFile runs, not while
        // parsing. The action must then stay unchecked, or the menu would claim that a log is
        // being written.
        const CommandLineResult bad =
            parse({"--log-file", QString::fromStdString(folder.file("none/run.log"))});
        TVextrel window;
        startLogFile(window, bad.options);
        QVERIFY(!window.Act_LogToFile->isChecked());
        QVERIFY2(window.StatusBar->currentMessage().startsWith(
                     QStringLiteral("Не удалось начать запись в файл ") +
                     QString::fromStdString(folder.file("none/run.log"))),
                 qPrintable(window.StatusBar->currentMessage()));
    }

    // Each --highlight is a rule, in the order given; the pattern runs to the last "=".
    void HighlightRulesAreTakenFromTheOptions() {
        const CommandLineResult result =
            parse({"--highlight", "error=red", "--highlight=a=b=#00ff80", "--highlight", "Timeout=yellow"});
        QVERIFY2(!result.exitCode, qPrintable(result.error));
        const std::vector<HighlightRule>& rules = result.options.highlightRules;
        // QCOMPARE leaves the test on failure, so a wrong count stops it before the indexing
        // below.
        QCOMPARE(rules.size(), std::size_t{3});
        QCOMPARE(rules[0].pattern, QStringLiteral("error"));
        QCOMPARE(rules[0].colour, QColor(Qt::red));
        QCOMPARE(rules[1].pattern, QStringLiteral("a=b"));
        // Of "a=b=#00ff80" the part after the last "=" is the colour: 00, ff and 80 are 0, 255 and
        // 128.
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
        // The options are listed with their value names, which are Cyrillic, so the literals are
        // read as UTF-8.
        for (const char *option :
             {"--syslog-udp <[АДРЕС:]ПОРТ>", "--syslog-tcp <[АДРЕС:]ПОРТ>", "--syslog-allow <CIDR>",
              "--highlight <ОБРАЗЕЦ=ЦВЕТ>", "--log-file <ФАЙЛ>", "--log-rotate <РАЗМЕР>", "--log-keep <N>"})
            QVERIFY2(result.output.contains(QString::fromUtf8(option)), qPrintable(result.output));
    }

    // What the command line says is worded by the window's translations, like the window's own texts.
    void HelpAndErrorsGoThroughTheTranslator() {
        // It has to exist before parse() is called, since the texts are translated while the
        // result is built.
        const MarkingTranslator translator;
        const CommandLineResult help = parse({QStringLiteral("--help")});
        for (const char *text :
             {"«Показывает отладочные сообщения", "«Принимать syslog по UDP", "«Принимать syslog по TCP",
              "«Принимать syslog только из этой сети", "<«[АДРЕС:]ПОРТ»>"})
            QVERIFY2(help.output.contains(QString::fromUtf8(text)), qPrintable(help.output));
        // There are two faults at once: 5514 is a second file name after a.log, and 70000 is no
        // port. Both must be reported, the extra argument first, and the help hint comes once at
        // the end.
        const CommandLineResult bad = parse({QStringLiteral("--syslog-udp"), QStringLiteral("70000"),
                                             QStringLiteral("a.log"), QStringLiteral("5514")});
        const QStringList lines = bad.error.split(u'\n', Qt::SkipEmptyParts);
        // The value is quoted by the code, around the translated text's %1.
        const QStringList expected = {
            QStringLiteral("vextrel: ") +
                MarkingTranslator::marked(QStringLiteral("лишний аргумент «%1»")).arg(QStringLiteral("5514")),
            QStringLiteral("vextrel: --syslog-udp: ") +
                MarkingTranslator::marked(QStringLiteral("%1: порт — число от 0 до 65535"))
                    .arg(QStringLiteral("«70000»")),
            MarkingTranslator::marked(QStringLiteral("Справка: %1 --help")).arg(QStringLiteral("vextrel"))};
        // In the expected lines the marks are put on before arg() fills in the value, because the
        // translator sees the text with its %1 still in place.
        QCOMPARE(lines, expected);
    }

    // Parsing alone cannot show that the program prints the result to the right stream and returns
    // the code, so the built program is run here.
    void TheProgramPrintsHelpAndRejectsBadValues() {
        QProcess help;
        help.start(QStringLiteral(VEXTREL_PROGRAM), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(30000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(help.readAllStandardOutput().contains("--syslog-tcp"));

        QProcess bad;
        bad.start(QStringLiteral(VEXTREL_PROGRAM), {QStringLiteral("--syslog-udp"), QStringLiteral("nope")});
        QVERIFY(bad.waitForFinished(30000));
        // exitCode() means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(bad.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY2(QString::fromUtf8(bad.readAllStandardError())
                     .contains(QStringLiteral("vextrel: --syslog-udp: «nope»")),
                 "stderr says what was wrong");
    }

    // BusyPort holds a port for as long as it lives, so the TCP listener fails to bind, while UDP
    // with port 0 gets a free port from the system.
    void AListenerThatCannotBindIsReportedAndTheOthersRun() {
        BusyPort busy;
        // Port 0 would ask for any free port, and the TCP listener would then bind without
        // trouble.
        QVERIFY(busy.port() != 0);
        const CommandLineResult result = parse({QStringLiteral("--syslog-tcp"), QString::number(busy.port()),
                                                QStringLiteral("--syslog-udp"), QStringLiteral("0")});
        QVERIFY(!result.exitCode);
        TVextrel window;
        QVERIFY(window.startReceiving());
        startSyslogListeners(window, result.options);
        const auto listeners = window.syslog().listeners();
        // The failed listener is not in the list, so index 0 is the UDP one and its endpoint holds
        // the port actually bound.
        QCOMPARE(listeners.size(), std::size_t{1});
        QCOMPARE(listeners[0].endpoint.transport, Transport::Udp);
        QCOMPARE(window.StatusBar->currentMessage(),
                 QStringLiteral("Не удаётся принимать syslog на tcp 127.0.0.1:%1: Address already in use")
                     .arg(busy.port()));
        // In this syslog line h is the host, a the application and 5 the process id, which the
        // view shows as the PID.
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
        // Waiting for the counter proves that the datagram has arrived. Without it the unchanged
        // view below could just mean that nothing had been received yet.
        QTRY_VERIFY_WITH_TIMEOUT(window.syslog().listeners().at(0).refused == 1, kDeadlineMs);
        QCOMPARE(viewBytes(window), std::string(kInitialView));
    }
};

QTEST_MAIN(CommandLineTest)
#include "CommandLineTest.moc"
