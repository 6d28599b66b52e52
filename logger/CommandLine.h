#pragma once

#include "engine/syslog/SyslogAddress.h"
#include "logger/ColourMarks.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class TVextrel;

// What the command line asks for. Nothing else is configurable and nothing is stored between runs.
struct CommandLineOptions {
    std::vector<vextrel::syslog::Endpoint> syslogEndpoints; // UDP ones first, each kind in the order given
    vextrel::syslog::AllowList allowList;
    std::vector<HighlightRule> highlightRules; // in the order given
};

struct CommandLineResult {
    std::optional<int> exitCode; // set when the program ends here: 0 after --help, 2 after a bad value
    QString output;              // for standard output (--help)
    QString error;               // for standard error, one line per problem
    CommandLineOptions options;
};

// Parses the arguments (the first is the program's name). --syslog-udp and --syslog-tcp take
// [ADDR:]PORT, --syslog-allow a CIDR network and --highlight PATTERN=COLOUR; each may be repeated.
CommandLineResult parseCommandLine(const QStringList& arguments);

// For main(): parses, prints help or errors, and returns the exit code when the program must end.
std::optional<int> parseCommandLineOrExit(const QStringList& arguments, CommandLineOptions& options);

// Starts the listeners asked for. One that cannot listen is reported on standard error and in the
// status bar, and the program goes on without it.
void startSyslogListeners(TVextrel& window, const CommandLineOptions& options);
// Gives the window the highlight rules asked for.
void applyHighlightRules(TVextrel& window, const CommandLineOptions& options);
