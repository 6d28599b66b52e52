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
//   (d) `seq 1 1000000 | vexlink` into the window: from starting the command until it exits (after the
//       last reply, so every line is in the log), next to the window's own work for the same lines
//       in-process: handed to the intake's sink in runs from one connection, as the receiving end hands
//       them on, composed and indexed into a document shown in a fresh view; goal at most 1.5 times. Next
//       to one round trip per line, as the command sent before it pipelined (figure (a) per line); goal
//       at least 10 times faster;
//   (e) a second sender's round trips (median; also the 90th percentile and the mean) while a flood as in
//       (d), of 4,000,000 lines, runs, next to the same sender's when the window is idle; goal at most 3
//       times. (d) is timed with nobody else sending; the flood of (e), per 1,000,000 lines, is a
//       reference line.
//
// Rounds are interleaved and the best of each figure is kept, so other load on the machine hits a
// figure and its floor alike. Prints figures; never fails.
// Usage: logger_bench [messages per single-client figure over all rounds, default 15000]

#include "bench/BareSocket.h"
#include "engine/log/Intake.h"
#include "engine/log/Options.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"
#include "tests/logger/ShownLog.h"
#include "tests/support/TestSupport.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <span>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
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
constexpr int kPipeLines = 1000000;
// The flood of (e) is longer: the window takes 1,000,000 lines in less time than the second sender needs
// for a few hundred round trips.
constexpr int kFloodLines = 4 * kPipeLines;
constexpr int kDuringFlood = 2000; // round trips of the second sender while the pipe floods
constexpr int kPipeRounds = 5;
// Whole frames of one read that the receiving end hands to the sink in one call at most.
constexpr std::size_t kRunFrames = 64;

// Single round trips of SendLogMessage, each timed: the median says what a sender usually waits, the
// mean adds the rare long waits (a paint, the log's buffer growing).
struct RoundTrips {
    std::vector<double> micros;
    // Stops early, after the round trip during which `ended` turned true.
    void measure(int count, const std::function<bool()>& ended = {}) {
        SendLogMessage(kText.c_str()); // connected outside the timing
        micros.clear();
        for (int i = 0; i < count && !(ended && i > 0 && ended()); ++i) {
            const auto start = Clock::now();
            SendLogMessage(kText.c_str());
            micros.push_back(secondsSince(start) * 1e6);
        }
        std::sort(micros.begin(), micros.end());
    }
    double median() const { return micros.empty() ? 0 : micros[micros.size() / 2]; }
    double percentile90() const { return micros.empty() ? 0 : micros[micros.size() * 9 / 10]; }
    double mean() const {
        double sum = 0;
        for (const double m : micros)
            sum += m;
        return micros.empty() ? 0 : sum / static_cast<double>(micros.size());
    }
};

struct Results {
    Figure real{"(a) SendLogMessage -> Vextrel, round trip", 0, 0};
    Figure bare{"bare client -> bare server", 0, 0};
    Figure realConcurrent{"(b) 4 processes: SendLogMessage -> Vextrel", 0, 0};
    Figure bareConcurrent{"4 processes: bare client -> bare server", 0, 0};
    double vextrelStart = 0; // seconds, best of kStarts; 0 when it never became ready
    double bareWindowStart = 0;
    double bareMenuWindowStart = 0;
    double pipe = 0;                 // seconds for kPipeLines through vexlink, until it exited
    double pipeGuiCpu = 0;           // CPU seconds of the window's GUI thread meanwhile, best round
    double pipeWithSecondSender = 0; // kFloodLines while the second sender of (e) times its round trips
    bool pipeExitedCleanly = true;   // every run of vexlink
    RoundTrips idle;                 // the second sender's, window idle
    RoundTrips duringFlood;          // the same during the flood of (e)
    bool floodOutlastedSecondSender = false;
    double intakeIntoView =
        0;              // seconds for kPipeLines through the sink into a shown log in-process, best round
    long long sent = 0; // every message into the window, warm-ups included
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

// The CPU clock of the GUI thread, which runs the window.
clockid_t g_guiClock;

double guiCpuSeconds() {
    timespec now{};
    ::clock_gettime(g_guiClock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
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

// Seconds `fill` takes to put lines into a fresh log view until they are painted, on the GUI thread.
double timeIntoFreshView(const std::function<void(vextrel::test::ShownLog&)>& fill) {
    double seconds = 0;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            vextrel::test::ShownLog view;
            view.resize(681, 297);
            view.show();
            QCoreApplication::processEvents();
            const auto start = Clock::now();
            fill(view);
            view.applyPendingChanges();
            QCoreApplication::processEvents();
            seconds = secondsSince(start);
        },
        Qt::BlockingQueuedConnection);
    return seconds;
}

// Seconds the window's own work takes for `texts` without the socket: handed to the intake's sink in
// runs of kRunFrames from one connection, as the receiving end hands on the frames of one read, composed
// (default options) and indexed as entries into a fresh document, which a view shows.
double intakeIntoView(const std::vector<std::string_view>& texts) {
    return timeIntoFreshView([&](vextrel::test::ShownLog& view) {
        const vextrel::Options options;
        vextrel::Intake intake(options, view.log().entries(), [] { return vextrel::TimeOfDay{12, 0, 0}; });
        vextrel::IntakeSink sink(intake, [](const std::exception&) {});
        vextrel::EntryOrigin origin(4711);
        origin.connection = 1;
        const std::span<const std::string_view> all(texts);
        for (std::size_t at = 0; at < all.size(); at += kRunFrames)
            sink.takeMessages(origin,
                              vextrel::MessageBatch{all.subspan(at, std::min(kRunFrames, all.size() - at))});
    });
}

void keepLowerMedian(RoundTrips& best, RoundTrips measured) {
    if (best.micros.empty() || measured.median() < best.median())
        best = std::move(measured);
}

// The input of (d): what `seq 1 n` prints.
std::string seqOutput(int lines) {
    std::string input;
    input.reserve(static_cast<std::size_t>(lines) * 8);
    for (int i = 1; i <= lines; ++i) {
        input += std::to_string(i);
        input += '\n';
    }
    return input;
}

// (d), or (e) when `secondSender`: starts `vexlink` with the lines on its standard input and, once the
// flood runs, times the second sender's round trips; returns when vexlink has exited.
void pipeThroughVexlink(Results& results, const std::string& input, bool secondSender) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    char *argv[] = {const_cast<char *>(VEXLINK_COMMAND), nullptr};
    const double guiCpuAtStart = guiCpuSeconds();
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, VEXLINK_COMMAND, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
        std::fprintf(stderr, "logger_bench: cannot start vexlink: %s\n", std::strerror(spawned));
        ::close(in[1]);
        return;
    }
    std::thread feeder([fd = in[1], &input] {
        vextrel::test::writeAll(fd, input);
        ::close(fd);
    });
    int status = 0;
    if (!secondSender) {
        ::waitpid(pid, &status, 0);
        keepBest(results.pipe, secondsSince(start));
        keepBest(results.pipeGuiCpu, guiCpuSeconds() - guiCpuAtStart);
        results.pipeExitedCleanly =
            results.pipeExitedCleanly && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        feeder.join();
        results.sent += kPipeLines;
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the flood is under way
    // Only the round trips while vexlink runs count: a flood that ends first leaves fewer of them.
    bool exited = false;
    RoundTrips duringFlood;
    duringFlood.measure(kDuringFlood, [&] {
        exited = exited || ::waitpid(pid, &status, WNOHANG) == pid;
        return exited;
    });
    const std::size_t roundTrips = duringFlood.micros.size();
    const bool outlasted = roundTrips >= kDuringFlood / 10;
    if (!exited)
        ::waitpid(pid, &status, 0);
    keepBest(results.pipeWithSecondSender, secondsSince(start));
    results.pipeExitedCleanly = results.pipeExitedCleanly && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (outlasted) {
        results.floodOutlastedSecondSender = true;
        keepLowerMedian(results.duringFlood, std::move(duringFlood));
    }
    feeder.join();
    results.sent += kFloodLines + static_cast<long long>(roundTrips) + 1;
}

// Every measurement; runs on its own thread while the GUI thread runs the event loop.
void measure(Results& results, SenderPool& senders, const std::string& barePath, int messages) {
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

    // (d) and (e) in interleaved rounds too, the floor of (d) on the GUI thread between them.
    const std::string input = seqOutput(kPipeLines);
    const std::string flood = seqOutput(kFloodLines);
    std::vector<std::string> lines;
    lines.reserve(kPipeLines);
    for (int i = 1; i <= kPipeLines; ++i)
        lines.push_back(std::to_string(i));
    const std::vector<std::string_view> texts(lines.begin(), lines.end());
    for (int round = 0; round < kPipeRounds; ++round) {
        keepBest(results.intakeIntoView, intakeIntoView(texts));
        // The window's log starts empty too, as the floor's view does; the count below is this round's.
        QMetaObject::invokeMethod(
            qApp, [] { Vextrel->Act_Clear->trigger(); }, Qt::BlockingQueuedConnection);
        results.sent = 0;
        RoundTrips idle;
        idle.measure(kDuringFlood);
        keepLowerMedian(results.idle, std::move(idle));
        results.sent += kDuringFlood + 1;
        pipeThroughVexlink(results, input, false);
        pipeThroughVexlink(results, flood, true);
    }

    for (int run = 0; run < kStarts; ++run) {
        const vextrel::test::TempFolder start("vextrel-start");
        if (!start.isValid())
            break;
        const std::vector<std::string> environment = childEnvironment(start.path());
        keepBest(results.vextrelStart, timeToReady({VEXTREL_PROGRAM}, environment, start.socketPath()));
        keepBest(results.bareWindowStart,
                 timeToReady({BARE_WINDOW_PROGRAM, start.file("bare")}, environment, start.file("bare")));
        keepBest(results.bareMenuWindowStart, timeToReady({BARE_WINDOW_PROGRAM, start.file("menu"), "--menu"},
                                                          environment, start.file("menu")));
    }
}

void printRow(const char *name, double figure, double floor, const char *unit, double ratio,
              const char *goal) {
    std::printf("%-46s %10.2f %10.2f  %-10s %6.2f  %s\n", name, figure, floor, unit, ratio, goal);
}

} // namespace

int main(int argc, char *argv[]) {
    const int messages = argc > 1 ? std::max(300, std::atoi(argv[1])) : 15000;
    ::pthread_getcpuclockid(::pthread_self(), &g_guiClock);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // SendLogMessage finds the window here, in this process and in the sender processes alike.
    const vextrel::test::PrivateRuntimeDir folder;
    const std::string barePath = folder.file("bare");
    const std::string realPath = folder.socketPath();

    // Every forked process exists before Qt starts a thread.
    const auto bareServerProcess = startServer(bareServer, barePath);
    if (!bareServerProcess->started())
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
            measure(results, senders, barePath, messages);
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
        if (results.pipe > 0 && results.intakeIntoView > 0) {
            const double floor = results.intakeIntoView;
            printRow("(d) seq 1 1000000 | vexlink -> Vextrel", results.pipe * 1e3, floor * 1e3, "ms",
                     results.pipe / floor, "<= 1.5");
            const double oneReplyPerLine = results.real.microsPerMessage() * kPipeLines / 1e3;
            printRow("    one round trip per line, as before", oneReplyPerLine, results.pipe * 1e3, "ms",
                     oneReplyPerLine / (results.pipe * 1e3), ">= 10");
            printRow("    reference: the GUI thread's CPU in (d)", results.pipeGuiCpu * 1e3, floor * 1e3,
                     "ms", results.pipeGuiCpu / floor, "");
            const double perMillion = results.pipeWithSecondSender * kPipeLines / kFloodLines;
            printRow("    reference: the flood of (e), per 1,000,000", perMillion * 1e3, floor * 1e3, "ms",
                     perMillion / floor, "");
            std::printf("    vexlink %s\n", results.pipeExitedCleanly ? "exited 0" : "did NOT exit cleanly");
        }
        printRow("(e) second sender during a flood: median RTT", results.duringFlood.median(),
                 results.idle.median(), "us", results.duringFlood.median() / results.idle.median(), "<= 3");
        printRow("    90th percentile", results.duringFlood.percentile90(), results.idle.percentile90(), "us",
                 results.duringFlood.percentile90() / results.idle.percentile90(), "");
        printRow("    mean", results.duringFlood.mean(), results.idle.mean(), "us",
                 results.duringFlood.mean() / results.idle.mean(), "");
        if (!results.floodOutlastedSecondSender)
            std::printf("    (every flood ended before the second sender had %d round trips: no figure)\n",
                        kDuringFlood / 10);
        std::printf(
            "floors: (a) %s; (b) %s; (c) bench_bare_window, an empty QMainWindow;\n"
            "        (d) the same lines through the intake's sink into a shown log in-process; (e) the "
            "same sender, window idle\n",
            results.bare.name, results.bareConcurrent.name);
        // Cleared before the last round of (d): one line per message and the empty line after the last CR LF.
        std::printf(
            "view since the last Clear: %zu lines = %lld messages + 1 (%lld sent, intake MessageCount %d)\n",
            text.lineCount(), static_cast<long long>(text.lineCount()) - 1, results.sent,
            Vextrel->intake().MessageCount());
        delete Vextrel; // removes the socket file, and the About window with it
        Vextrel = nullptr;
    }
    return 0;
}
