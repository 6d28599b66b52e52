#pragma once

#include "engine/log/LogFileWriter.h"
#include "engine/syslog/SyslogAddress.h"
#include "logger/ColourMarks.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

class TVextrel;

// What the command line asks for. Nothing else is configurable and nothing is stored between runs.
struct CommandLineOptions {
    std::vector<vextrel::syslog::Endpoint> syslogEndpoints; // UDP ones first, each kind in the order given
    vextrel::syslog::AllowList allowList;
    QString logFile;             // written as the log grows, from its first line; empty: none
    std::uint64_t logRotate = 0; // rotated past this many bytes; 0: never
    unsigned logKeep = vextrel::LogFileSettings::kDefaultKeep;
    std::optional<std::uint64_t> memoryLimit;  // the log's memory budget; none: LogMemory's default
    QString openFile;                          // a saved log to open at start; empty: none
    std::vector<HighlightRule> highlightRules; // in the order given
};

struct CommandLineResult {
    std::optional<int>
        exitCode;   // set when the program ends here: 0 after --help or --version, 2 after a bad value
    QString output; // for standard output (--help, --version)
    QString error;  // for standard error, one line per problem
    CommandLineOptions options;
};

// Parses the arguments (the first is the program's name). --syslog-udp and --syslog-tcp take
// [ADDR:]PORT, --syslog-allow a CIDR network and --highlight PATTERN=COLOUR; each may be repeated.
// --log-file takes a file, --log-rotate a size (10M, 1G) and --log-keep a count of rotated files,
// --memory-limit a size (the log's memory budget; what goes beyond it is spooled to disk). One
// more argument is a file to open. --help and --version (-h, -v) end the program with exit code 0.
CommandLineResult parseCommandLine(const QStringList& arguments);

// What --version prints: "vextrel <version>" and a line feed, as `vexlink --version` does.
QString versionText();

// For main(): parses, prints help or errors, and returns the exit code when the program must end.
std::optional<int> parseCommandLineOrExit(const QStringList& arguments, CommandLineOptions& options);

// Starts the listeners asked for. One that cannot listen is reported on standard error and in the
// status bar, and the program goes on without it.
void startSyslogListeners(TVextrel& window, const CommandLineOptions& options);

// Starts writing the log to the --log-file, with the rotation asked for (which also holds for files
// chosen later from the menu). A file that cannot be opened is reported on standard error and in the
// status bar, and the program goes on without it.
void startLogFile(TVextrel& window, const CommandLineOptions& options);

// Opens the file named on the command line, as Файл → Открыть… would.
void openStartFile(TVextrel& window, const CommandLineOptions& options);
// Gives the window the highlight rules asked for.
void applyHighlightRules(TVextrel& window, const CommandLineOptions& options);
