#include "logger/CommandLine.h"

#include "logger/SyslogBinding.h"
#include "logger/Unit1.h"
#include "logger/UserTexts.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStatusBar>

#include <cstdio>

namespace {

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
        "Shows debug messages that programs send with VexLink and, when asked, syslog messages from the "
        "network.\nA bare PORT listens on 127.0.0.1 only; give 0.0.0.0:PORT or [::]:PORT to listen on "
        "every address.\nUDP syslog is unauthenticated: see the README's \"From other machines\"."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption udpOption(
        QStringLiteral("syslog-udp"),
        QCoreApplication::translate("CommandLine", "Receive syslog over UDP (RFC 5426) on [ADDR:]PORT. "
                                                   "Repeatable."),
        QStringLiteral("[ADDR:]PORT"));
    const QCommandLineOption tcpOption(
        QStringLiteral("syslog-tcp"),
        QCoreApplication::translate("CommandLine", "Receive syslog over TCP (RFC 6587) on [ADDR:]PORT. "
                                                   "Repeatable."),
        QStringLiteral("[ADDR:]PORT"));
    const QCommandLineOption allowOption(
        QStringLiteral("syslog-allow"),
        QCoreApplication::translate(
            "CommandLine",
            "Accept syslog only from this network (10.0.0.0/8, fd00::/8, 192.0.2.7). Repeatable; "
            "without it every peer that reaches a listener is accepted."),
        QStringLiteral("CIDR"));
    const QCommandLineOption highlightOption(
        QStringLiteral("highlight"),
        QCoreApplication::translate("CommandLine",
                                    "Highlight the text PATTERN (any case) on COLOUR (a name such as yellow, "
                                    "or #RRGGBB) for this session. Repeatable."),
        QStringLiteral("PATTERN=COLOUR"));
    parser.addOptions({udpOption, tcpOption, allowOption, highlightOption});

    CommandLineResult result;
    const QString program = QStringLiteral("vextrel");
    if (!parser.parse(arguments)) {
        result.error = program + QStringLiteral(": ") + parser.errorText() + QStringLiteral("\n");
        result.exitCode = 2;
        return result;
    }
    if (parser.isSet(helpOption)) {
        result.output = parser.helpText();
        result.exitCode = 0;
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        result.error += program + QStringLiteral(": ") +
                        QCoreApplication::translate("CommandLine", "unexpected argument \"%1\"")
                            .arg(parser.positionalArguments().constFirst()) +
                        QStringLiteral("\n");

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
    add(parser.values(udpOption), Transport::Udp, QStringLiteral("syslog-udp"));
    add(parser.values(tcpOption), Transport::Tcp, QStringLiteral("syslog-tcp"));
    for (const QString& value : parser.values(allowOption)) {
        vextrel::syslog::AddressProblem problem;
        if (auto network = vextrel::syslog::parseNetwork(value.toStdString(), problem))
            result.options.allowList.add(*network);
        else
            result.error += program + QStringLiteral(": --syslog-allow: ") +
                            addressProblemText(value, problem) + QStringLiteral("\n");
    }
    for (const QString& value : parser.values(highlightOption)) {
        if (std::optional<HighlightRule> rule = highlightRuleFrom(value))
            result.options.highlightRules.push_back(std::move(*rule));
        else
            result.error += program + QStringLiteral(": --highlight: ") +
                            QCoreApplication::translate(
                                "CommandLine", "\"%1\" is not PATTERN=COLOUR with a colour name or #RRGGBB")
                                .arg(value) +
                            QStringLiteral("\n");
    }
    if (!result.error.isEmpty()) {
        result.error += QCoreApplication::translate("CommandLine", "Try \"%1 --help\".").arg(program) +
                        QStringLiteral("\n");
        result.exitCode = 2;
    }
    return result;
}

std::optional<int> parseCommandLineOrExit(const QStringList& arguments, CommandLineOptions& options) {
    CommandLineResult result = parseCommandLine(arguments);
    if (!result.output.isEmpty())
        print(stdout, result.output);
    if (!result.error.isEmpty())
        print(stderr, result.error);
    options = std::move(result.options);
    return result.exitCode;
}

void startSyslogListeners(TVextrel& window, const CommandLineOptions& options) {
    if (options.syslogEndpoints.empty())
        return;
    SyslogBinding& syslog = window.syslog();
    syslog.setAllowList(options.allowList);
    QStringList failures;
    for (const vextrel::syslog::Endpoint& endpoint : options.syslogEndpoints) {
        const vextrel::syslog::ListenOutcome outcome = syslog.listen(endpoint);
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
    if (!current.isEmpty())
        failures.prepend(current);
    window.StatusBar->showMessage(failures.join(QStringLiteral("; ")));
}

void applyHighlightRules(TVextrel& window, const CommandLineOptions& options) {
    if (!options.highlightRules.empty())
        window.setHighlightRules(options.highlightRules);
}
