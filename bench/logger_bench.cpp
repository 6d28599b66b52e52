// The real Vextrel window (offscreen) as a receiver, next to the floors of the same socket kind:
//
//   (a) round trip of SendLogMessage into the window from another process, while the GUI thread runs
//       the event loop, next to the bare client and server of transport_bench on one kept connection,
//       also between two processes; goal at most 1.5 times the floor per message;
//   (b) messages per second from four sender processes at once into the window, next to the same four
//       with the bare client against the bare server; goal at least 70 % of the floor;
//   (c) time from starting the `vextrel` program until it answers a frame on its socket, next to
//       bench_bare_window (an empty QMainWindow answering the same frame) timed the same way, best of
//       several starts; goal at most 1.5 times the floor. For reference, the same with a menu bar on the
//       bare window: what any window that shows text pays for loading the fonts.
//
// Rounds are interleaved and the best of each figure is kept, so other load on the machine hits a
// figure and its floor alike. Prints figures; never fails.
// Usage: logger_bench [messages per single-client figure over all rounds, default 15000]

#include "bench/BareSocket.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace vextrel::bench;
constexpr int kClients = 4;
constexpr int kRounds = 5;
constexpr int kStarts = 7;
constexpr double kReadyTimeoutSeconds = 10;

struct Results {
    Figure real{"(a) SendLogMessage -> Vextrel, round trip", 0, 0};
    Figure bare{"bare client -> bare server", 0, 0};
    Figure realConcurrent{"(b) 4 processes: SendLogMessage -> Vextrel", 0, 0};
    Figure bareConcurrent{"4 processes: bare client -> bare server", 0, 0};
    double vextrelStart = 0; // seconds, best of kStarts; 0 when it never became ready
    double bareWindowStart = 0;
    double bareMenuWindowStart = 0;
    long long sent = 0; // every SendLogMessage into the window, warm-ups included
};

// The environment of the programs started for (c): ours, with a runtime folder of their own so that
// each start takes its own socket name.
std::vector<std::string> childEnvironment(const std::string& runtimeFolder) {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "XDG_RUNTIME_DIR=", 16) != 0)
            environment.emplace_back(*entry);
    environment.push_back("XDG_RUNTIME_DIR=" + runtimeFolder);
    return environment;
}

std::vector<char *> pointers(std::vector<std::string>& strings) {
    std::vector<char *> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

QtMessageHandler g_defaultMessageHandler = nullptr;

// The offscreen platform warns that it cannot pass on size hints; that line would only clutter the
// figures.
void withoutSizeHintWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!message.contains(QLatin1String("propagateSizeHints")))
        g_defaultMessageHandler(type, context, message);
}

void keepBest(double& best, double measured) {
    if (measured > 0 && (best == 0 || measured < best))
        best = measured;
}

// Seconds from starting the program until a frame sent to socketPath is answered; 0 when it is not
// answered within kReadyTimeoutSeconds. The program is ended afterwards.
double timeToReady(std::vector<std::string> arguments, const std::vector<std::string>& baseEnvironment,
                   const std::string& socketPath) {
    std::vector<std::string> environment = baseEnvironment;
    std::vector<char *> argv = pointers(arguments);
    std::vector<char *> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Offscreen Qt warns about window features it lacks; those lines would only clutter the figures.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    const std::string frame = frameBytes();
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "logger_bench: cannot start %s: %s\n", argv[0], std::strerror(spawned));
        return 0;
    }
    double ready = 0;
    while (secondsSince(start) < kReadyTimeoutSeconds) {
        const int fd = connectTo(socketPath);
        if (fd >= 0) {
            const bool answered = bareRoundTrip(fd, frame);
            ::close(fd);
            if (answered) {
                ready = secondsSince(start);
                break;
            }
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        ::usleep(250);
    }
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    if (ready == 0)
        std::fprintf(stderr, "logger_bench: %s did not answer on %s\n", argv[0], socketPath.c_str());
    return ready;
}

// Every measurement; runs on its own thread while the GUI thread runs the event loop.
void measure(Results& results, SenderPool& senders, const std::string& folder, const std::string& barePath,
             int messages) {
    const int perRound = messages / kRounds;
    const int perClient = perRound / 2;
    results.real.messages = results.bare.messages = perRound;
    results.realConcurrent.messages = results.bareConcurrent.messages = senders.size() * perClient;

    for (int round = 0; round < kRounds; ++round) {
        results.bare.keepBest(senders.run(SenderPool::Mode::Bare, barePath, perRound, 1));
        results.real.keepBest(senders.run(SenderPool::Mode::VexLink, {}, perRound, 1));
        results.bareConcurrent.keepBest(senders.run(SenderPool::Mode::Bare, barePath, perClient));
        results.realConcurrent.keepBest(senders.run(SenderPool::Mode::VexLink, {}, perClient));
        // Each process's warm-up message counts too.
        results.sent += perRound + 1 + senders.size() * (perClient + 1);
    }

    for (int run = 0; run < kStarts; ++run) {
        std::string pattern = folder + "/start-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            break;
        const std::vector<std::string> environment = childEnvironment(pattern);
        keepBest(results.vextrelStart,
                 timeToReady({VEXTREL_PROGRAM}, environment, pattern + "/" VEXLINK_SOCKET_NAME));
        keepBest(results.bareWindowStart,
                 timeToReady({BARE_WINDOW_PROGRAM, pattern + "/bare"}, environment, pattern + "/bare"));
        keepBest(results.bareMenuWindowStart, timeToReady({BARE_WINDOW_PROGRAM, pattern + "/menu", "--menu"},
                                                          environment, pattern + "/menu"));
        std::filesystem::remove_all(pattern);
    }
}

void printRow(const char *name, double figure, double floor, const char *unit, double ratio,
              const char *goal) {
    std::printf("%-46s %10.2f %10.2f  %-10s %6.2f  %s\n", name, figure, floor, unit, ratio, goal);
}

} // namespace

int main(int argc, char *argv[]) {
    const int messages = argc > 1 ? std::max(300, std::atoi(argv[1])) : 15000;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char folderPattern[] = "/tmp/vextrel-logger-bench-XXXXXX";
    if (!::mkdtemp(folderPattern)) {
        std::perror("logger_bench: mkdtemp");
        return 0;
    }
    const std::string folder = folderPattern;
    const std::string barePath = folder + "/bare";
    const std::string realPath = folder + "/" VEXLINK_SOCKET_NAME;
    // SendLogMessage finds the window here, in this process and in the sender processes alike.
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

    // Every forked process exists before Qt starts a thread.
    const pid_t bareServerPid = startServer(bareServer, barePath);
    if (bareServerPid < 0)
        std::fprintf(stderr, "logger_bench: the bare server did not start; its floors mean nothing\n");
    Results results;
    {
        SenderPool senders(kClients);

        g_defaultMessageHandler = qInstallMessageHandler(withoutSizeHintWarning);
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("vextrel"));
        Vextrel = new TVextrel;
        if (!Vextrel->startReceiving(realPath))
            std::fprintf(stderr, "logger_bench: the window does not receive on %s\n", realPath.c_str());
        Vextrel->show();

        std::thread controller([&] {
            measure(results, senders, folder, barePath, messages);
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        QApplication::exec();
        controller.join();

        const vextrel::LogText& text = Vextrel->mmInf->logText();
        std::printf("Vextrel window (%s platform) against its floors: %zu-byte texts, Unix stream socket\n",
                    qPrintable(QApplication::platformName()), kText.size());
        std::printf("%-46s %10s %10s  %-10s %6s  %s\n", "", "figure", "floor", "unit", "ratio", "goal");
        printRow(results.real.name, results.real.microsPerMessage(), results.bare.microsPerMessage(),
                 "us/msg", results.real.microsPerMessage() / results.bare.microsPerMessage(), "<= 1.5");
        printRow(results.realConcurrent.name, results.realConcurrent.perSecond(),
                 results.bareConcurrent.perSecond(), "msgs/s",
                 results.realConcurrent.perSecond() / results.bareConcurrent.perSecond(), ">= 0.7");
        if (results.vextrelStart > 0 && results.bareWindowStart > 0)
            printRow(("(c) start to ready-to-receive, best of " + std::to_string(kStarts)).c_str(),
                     results.vextrelStart * 1e3, results.bareWindowStart * 1e3, "ms",
                     results.vextrelStart / results.bareWindowStart, "<= 1.5");
        else
            std::printf("(c) start to ready-to-receive: not measured (see above)\n");
        if (results.vextrelStart > 0 && results.bareMenuWindowStart > 0)
            printRow("    reference: floor = bare window with a menu", results.vextrelStart * 1e3,
                     results.bareMenuWindowStart * 1e3, "ms",
                     results.vextrelStart / results.bareMenuWindowStart, "");
        std::printf("floors: (a) %s; (b) %s; (c) bench_bare_window, an empty QMainWindow\n",
                    results.bare.name, results.bareConcurrent.name);
        // The view holds the first line, one line per message and the empty line after the last CR LF.
        std::printf("view: %zu lines = 1 + %lld messages + 1 (%lld sent, intake MessageCount %d)\n",
                    text.lineCount(), static_cast<long long>(text.lineCount()) - 2, results.sent,
                    Vextrel->intake().MessageCount());
        delete Vextrel; // removes the socket file, and the About window with it
        Vextrel = nullptr;
    }
    stopServer(bareServerPid, barePath);
    std::filesystem::remove_all(folder);
    return 0;
}
