/*
 * Reads the program's arguments into options and later applies those options to the main window.
 * Parsing neither prints nor touches a window: it gathers options, texts and an exit code in one
 * result, which parseCommandLineOrExit() prints and splits for its caller. The functions after it
 * each carry one group of options to the window: syslog ports, the log file, the file to open and
 * the highlight rules. Ports or a log file that fail to start do not end the program; the failure
 * goes to stderr and joins what the status bar already says.
 */
#include "logger/CommandLine.h"

#include "engine/memory/LogMemory.h"
#include "logger/LogFileBinding.h"
#include "logger/LogOpening.h"
#include "logger/SyslogBinding.h"
#include "logger/Unit1.h"
#include "logger/UserTexts.h"

#include "generated/Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStatusBar>

#include <cstdio>

namespace {

// Converts to the locale's encoding, which a terminal expects, and takes the length from the
// converted bytes, since a Cyrillic letter can need more than one. The flush brings the text out
// at once even when the stream is a pipe or a file.
void print(std::FILE *stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

CommandLineResult parseCommandLine(const QStringList& arguments) {
    using vextrel::syslog::Transport;
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate(
        "CommandLine",
        "Показывает отладочные сообщения, которые программы шлют через VexLink, а если попросить, и "
        "сообщения syslog из сети.\nПОРТ без адреса слушается только на 127.0.0.1; чтобы слушать на всех "
        "адресах, укажите 0.0.0.0:ПОРТ или [::]:ПОРТ.\nUDP syslog не проверяет отправителя: см. man "
        "vextrel."));
    // The parser only registers these two options here. The returned objects are kept so that the
    // code below can ask whether they were given.
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption udpOption(
        QStringLiteral("syslog-udp"),
        QCoreApplication::translate("CommandLine", "Принимать syslog по UDP (RFC 5426) на [АДРЕС:]ПОРТ. "
                                                   "Можно повторять."),
        QCoreApplication::translate("CommandLine", "[АДРЕС:]ПОРТ"));
    const QCommandLineOption tcpOption(
        QStringLiteral("syslog-tcp"),
        QCoreApplication::translate("CommandLine", "Принимать syslog по TCP (RFC 6587) на [АДРЕС:]ПОРТ. "
                                                   "Можно повторять."),
        QCoreApplication::translate("CommandLine", "[АДРЕС:]ПОРТ"));
    const QCommandLineOption allowOption(
        QStringLiteral("syslog-allow"),
        QCoreApplication::translate(
            "CommandLine",
            "Принимать syslog только из этой сети (10.0.0.0/8, fd00::/8, 192.0.2.7). Можно повторять; "
            "без этого принимается всякий, кому доступен порт."),
        QStringLiteral("CIDR"));
    const QCommandLineOption highlightOption(
        QStringLiteral("highlight"),
        QCoreApplication::translate("CommandLine",
                                    "Подсвечивать текст ОБРАЗЕЦ (без учёта регистра) цветом ЦВЕТ (имя, "
                                    "например yellow, или #RRGGBB) в этом сеансе. Можно повторять."),
        QCoreApplication::translate("CommandLine", "ОБРАЗЕЦ=ЦВЕТ"));
    const QCommandLineOption logFileOption(
        QStringLiteral("log-file"),
        QCoreApplication::translate("CommandLine",
                                    "Дописывать журнал в ФАЙЛ по мере роста, с первой строки, так, как его "
                                    "пишет «Сохранить»."),
        QCoreApplication::translate("CommandLine", "ФАЙЛ"));
    const QCommandLineOption rotateOption(
        QStringLiteral("log-rotate"),
        QCoreApplication::translate(
            "CommandLine", "Начинать новый файл, пока записываемый не перерос РАЗМЕР (байты или с K, M "
                           "или G: 10M, 1G), на конце строки: ФАЙЛ становится ФАЙЛ.1, ФАЙЛ.1 — ФАЙЛ.2…"),
        QCoreApplication::translate("CommandLine", "РАЗМЕР"));
    const QCommandLineOption keepOption(
        QStringLiteral("log-keep"),
        QCoreApplication::translate("CommandLine", "Хранить N прежних файлов (по умолчанию %1).")
            .arg(vextrel::LogFileSettings::kDefaultKeep),
        QStringLiteral("N"));
    // The default budget is in bytes, and the shift by 20 turns it into megabytes for the help
    // text: 4294967296 shows as 4096.
    const QCommandLineOption memoryOption(
        QStringLiteral("memory-limit"),
        QCoreApplication::translate(
            "CommandLine",
            "Держать журнал в памяти до РАЗМЕРА (байты или с K, M или G: 512M, 2G), а что сверх того, "
            "во временном файле на диске, который исчезает с программой (по умолчанию %1 МБ, четверть "
            "памяти машины).")
            .arg(vextrel::LogMemory::defaultBudget() >> 20),
        QCoreApplication::translate("CommandLine", "РАЗМЕР"));
    // Options must be registered before parse(), which fails on a name it does not know. A new
    // option has to be added to this list as well as read below.
    parser.addOptions({udpOption, tcpOption, allowOption, highlightOption, logFileOption, rotateOption,
                       keepOption, memoryOption});
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QCoreApplication::translate("CommandLine",
                                    "Сохранённый журнал, который открыть: его текст становится журналом."),
        QStringLiteral("[FILE]"));

    CommandLineResult result;
    const QString program = QStringLiteral("vextrel");
    // parse() only records what it finds, whereas process() would print and end the program by
    // itself. That is why errors, help and version are each turned into a result here.
    if (!parser.parse(arguments)) {
        result.error = program + QStringLiteral(": ") + parser.errorText() + QStringLiteral("\n");
        result.exitCode = 2;
        return result;
    }
    // Help comes before version and before the values are checked, so "--help --log-rotate=x"
    // prints the help and does not complain about the size.
    if (parser.isSet(helpOption)) {
        result.output = parser.helpText();
        result.exitCode = 0;
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.output = versionText();
        result.exitCode = 0;
        return result;
    }
    const QStringList files = parser.positionalArguments();
    if (!files.isEmpty())
        result.options.openFile = files.constFirst();
    // Only the second name is reported: "a b c" complains about b alone.
    if (files.size() > 1)
        result.error += program + QStringLiteral(": ") +
                        QCoreApplication::translate("CommandLine", "лишний аргумент «%1»").arg(files[1]) +
                        QStringLiteral("\n");

    // A bad address adds a line to the error and the loop goes on, so one run names each bad
    // value. Good ones are stored all the same, which does no harm as long as the caller obeys the
    // exit code.
    const auto add = [&](const QStringList& values, Transport transport, const QString& option) {
        for (const QString& value : values) {
            vextrel::syslog::AddressProblem problem;
            if (auto endpoint = vextrel::syslog::parseEndpoint(value.toStdString(), transport, problem))
                result.options.syslogEndpoints.push_back(*endpoint);
            else
                result.error += program + QStringLiteral(": --") + option + QStringLiteral(": ") +
                                addressProblemText(value, problem) + QStringLiteral("\n");
        }
    };
    // UDP endpoints are stored before TCP ones, whatever their order on the command line, and
    // startSyslogListeners() opens them in that stored order.
    add(parser.values(udpOption), Transport::Udp, QStringLiteral("syslog-udp"));
    add(parser.values(tcpOption), Transport::Tcp, QStringLiteral("syslog-tcp"));
    // A network that does not parse has to be an error. Dropped in silence it could leave the list
    // empty, and by the help text a start without this option accepts anyone who can reach the
    // port.
    for (const QString& value : parser.values(allowOption)) {
        vextrel::syslog::AddressProblem problem;
        if (auto network = vextrel::syslog::parseNetwork(value.toStdString(), problem))
            result.options.allowList.add(*network);
        else
            result.error += program + QStringLiteral(": --syslog-allow: ") +
                            addressProblemText(value, problem) + QStringLiteral("\n");
    }
    // value() gives the last one when the option is repeated and an empty string when it is
    // absent. isSet() below is what tells "--log-file=" from no option at all.
    result.options.logFile = parser.value(logFileOption);
    if (parser.isSet(logFileOption) && result.options.logFile.isEmpty())
        result.error += program + QStringLiteral(": --log-file: ") +
                        QCoreApplication::translate("CommandLine", "пустое имя файла") + QStringLiteral("\n");
    // Without the option the field keeps the default that CommandLineOptions gives it; the same
    // goes for the number of files kept and the memory limit.
    if (parser.isSet(rotateOption)) {
        const QString value = parser.value(rotateOption);
        if (const std::optional<std::uint64_t> bytes = vextrel::parseByteSize(value.toStdString()))
            result.options.logRotate = *bytes;
        else
            result.error +=
                program + QStringLiteral(": --log-rotate: ") +
                QCoreApplication::translate("CommandLine", "«%1» — не размер (байты или число с K, M или G)")
                    .arg(value) +
                QStringLiteral("\n");
    }
    if (parser.isSet(keepOption)) {
        const QString value = parser.value(keepOption);
        bool ok = false;
        const uint keep = value.toUInt(&ok);
        constexpr uint kMostKept = 1000;
        // toUInt() returns 0 on failure, and 0 is also a permitted value, so `ok` has to be
        // tested. It would take "+5" as 5, hence the check for a plus sign. So "0" and "1000"
        // pass, while "1001", "-1" and "+5" are refused.
        if (ok && keep <= kMostKept && !value.startsWith(u'+'))
            result.options.logKeep = keep;
        else
            result.error += program + QStringLiteral(": --log-keep: ") +
                            QCoreApplication::translate("CommandLine", "«%1» — не число от 0 до %2")
                                .arg(value, QString::number(kMostKept)) +
                            QStringLiteral("\n");
        // Old files arise only through rotation, so a count without it is refused. The test is
        // whether the option was given, not whether its size was valid, so a bad size gets its own
        // message and not this one too.
        if (!parser.isSet(rotateOption))
            result.error += program + QStringLiteral(": --log-keep: ") +
                            QCoreApplication::translate("CommandLine", "нужен --log-rotate") +
                            QStringLiteral("\n");
    }
    if (parser.isSet(memoryOption)) {
        const QString value = parser.value(memoryOption);
        if (const std::optional<std::uint64_t> bytes = vextrel::parseByteSize(value.toStdString()))
            result.options.memoryLimit = *bytes;
        else
            result.error +=
                program + QStringLiteral(": --memory-limit: ") +
                QCoreApplication::translate("CommandLine", "«%1» — не размер (байты или число с K, M или G)")
                    .arg(value) +
                QStringLiteral("\n");
    }
    // Rules keep their order on the command line, and markHighlights() appends their ranges in
    // that same order.
    for (const QString& value : parser.values(highlightOption)) {
        if (std::optional<HighlightRule> rule = highlightRuleFrom(value))
            result.options.highlightRules.push_back(std::move(*rule));
        else
            result.error += program + QStringLiteral(": --highlight: ") +
                            QCoreApplication::translate("CommandLine",
                                                        "«%1» — не ОБРАЗЕЦ=ЦВЕТ с именем цвета или #RRGGBB")
                                .arg(value) +
                            QStringLiteral("\n");
    }
    // The error text is the one sign that a value was refused, so each check above must append to
    // it. The pointer to the help is added last and appears once, however many lines came before.
    if (!result.error.isEmpty()) {
        result.error += QCoreApplication::translate("CommandLine", "Справка: %1 --help").arg(program) +
                        QStringLiteral("\n");
        result.exitCode = 2;
    }
    return result;
}

QString versionText() {
    // Adjacent literals are joined at compile time, so VEXTREL_VERSION has to be a string literal
    // itself.
    return QStringLiteral("vextrel " VEXTREL_VERSION "\n");
}

std::optional<int> parseCommandLineOrExit(const QStringList& arguments, CommandLineOptions& options) {
    CommandLineResult result = parseCommandLine(arguments);
    // Requested texts go to stdout, so that help can be piped to a pager, while complaints go to
    // stderr.
    if (!result.output.isEmpty())
        print(stdout, result.output);
    if (!result.error.isEmpty())
        print(stderr, result.error);
    // The options are handed over even when there is an error, possibly only partly filled. The
    // caller must look at the exit code before using them.
    options = std::move(result.options);
    return result.exitCode;
}

void startSyslogListeners(TVextrel& window, const CommandLineOptions& options) {
    // An allow list by itself opens no port and is not passed on.
    if (options.syslogEndpoints.empty())
        return;
    SyslogBinding& syslog = window.syslog();
    // Set before the first listen(), so that no port is open while the list is not yet in force.
    syslog.setAllowList(options.allowList);
    QStringList failures;
    for (const vextrel::syslog::Endpoint& endpoint : options.syslogEndpoints) {
        const vextrel::syslog::ListenOutcome outcome = syslog.listen(endpoint);
        // One port that cannot be opened does not keep the others from being tried; the failures
        // are collected and shown together.
        if (!outcome.listening) {
            const QString text = listenOutcomeText(outcome);
            print(stderr, QStringLiteral("vextrel: ") + text + QStringLiteral("\n"));
            failures << text;
        }
    }
    if (failures.isEmpty())
        return;
    // Kept beside what the status bar already says about the local socket.
    const QString current = window.StatusBar->currentMessage();
    // Put first, so the earlier message leads and the failures follow it, separated by semicolons.
    if (!current.isEmpty())
        failures.prepend(current);
    window.StatusBar->showMessage(failures.join(QStringLiteral("; ")));
}

void startLogFile(TVextrel& window, const CommandLineOptions& options) {
    LogFileBinding& logFile = window.logFile();
    // Done before start(), so the file is written under these limits from the beginning, and done
    // even when no file is named here.
    logFile.setRotation(options.logRotate, options.logKeep);
    if (options.logFile.isEmpty())
        return;
    const int error = logFile.start(options.logFile, 0);
    if (error == 0)
        return;
    // The text has line breaks, but stderr gets one line per failure and the status bar has only
    // one line to show.
    const QString text =
        logFileStartFailedText(options.logFile, error).replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    print(stderr, QStringLiteral("vextrel: ") + text + QStringLiteral("\n"));
    const QString current = window.StatusBar->currentMessage();
    // Joined to the present message, because showMessage() replaces it and would otherwise wipe
    // out a syslog failure reported earlier.
    window.StatusBar->showMessage(current.isEmpty() ? text : current + QStringLiteral("; ") + text);
}

void openStartFile(TVextrel& window, const CommandLineOptions& options) {
    // An empty name means that no file was given; an empty argument counts as none too.
    if (!options.openFile.isEmpty())
        window.logOpening().open(options.openFile, true);
}

void applyHighlightRules(TVextrel& window, const CommandLineOptions& options) {
    // With no rules from the command line the window's own are left as they are, not replaced by
    // an empty list.
    if (!options.highlightRules.empty())
        window.setHighlightRules(options.highlightRules);
}
