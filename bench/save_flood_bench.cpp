// Save in the real window (offscreen) over a log of 10,000,000 lines while four sender processes flood it
// with SendLogMessage over its socket, as four builds would:
//
//   - the window's longest answer: a thread posts an event to the GUI thread, waits until it has run and
//     posts the next, so the figure is the longest the window took to get to something it was asked;
//   - the senders' longest SendLogMessage round trip;
//
// both from choosing Save (the dialog answered through its seam, and made before by a cancelled Save)
// until the file is in place and the window has answered again, next to the same figures over a stretch of
// the same flood without a save. Goal: both at most 100 ms. It also says whether the file holds exactly the
// log as it was when Save was chosen, although the flood went on meanwhile. Prints figures; never fails.
//
//   save_flood_bench [folder for the saved files, default $TMPDIR or /tmp]

#include "bench/BareSocket.h"
#include "engine/log/EntryLog.h"
#include "logger/FileDialog.h"
#include "logger/FindBar.h"
#include "logger/Unit1.h"
#include "tests/support/TestSupport.h"

#include <QAction>
#include <QApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vextrel::bench;

constexpr int kSenders = 4;
constexpr int kLines = 10'000'000;
constexpr int kRounds = 3;
constexpr double kGoalMs = 100;
// The stretch of flood without a save that each round's figures are compared with.
constexpr double kQuietSeconds = 1.5;

// What the sender processes and this one share: set up before the fork, in memory mapped shared.
struct Shared {
    enum State : int { Waiting, Flooding, Ending };
    std::atomic<int> state{Waiting};
    std::atomic<bool> recording{false};
    struct Sender {
        std::atomic<long long> calls{0};
        std::atomic<long long> longestNs{0}; // of the calls that started while recording
    } senders[kSenders];
};
static_assert(std::atomic<long long>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

Shared *g_shared = nullptr;

void keepLonger(std::atomic<long long>& longest, long long ns) {
    long long seen = longest.load();
    while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
    }
}

// A sender process: SendLogMessage as fast as the window answers, from the flood's start to its end.
[[noreturn]] void sender(Shared::Sender& mine) {
    while (g_shared->state.load() == Shared::Waiting)
        ::usleep(1000);
    while (g_shared->state.load() == Shared::Flooding) {
        const bool recording = g_shared->recording.load();
        const auto start = Clock::now();
        SendLogMessage(kText.c_str());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        if (recording)
            keepLonger(mine.longestNs, ns);
        ++mine.calls;
    }
    ::_exit(0);
}

// The window's answers: one event at a time posted to the GUI thread, timed until it has run.
class AnswerProbe {
public:
    AnswerProbe()
        : m_thread([this] {
              while (!m_stop.load()) {
                  m_answered = false;
                  const auto start = Clock::now();
                  QMetaObject::invokeMethod(
                      qApp,
                      [this] {
                          m_answered = true;
                          m_answered.notify_one();
                      },
                      Qt::QueuedConnection);
                  m_answered.wait(false);
                  const auto ns =
                      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
                  if (m_recording.load())
                      keepLonger(m_longestNs, ns);
                  ++m_answers;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~AnswerProbe() {
        m_stop = true;
        m_thread.join();
    }

    void startRecording() {
        m_longestNs = 0;
        m_recording = true;
    }
    // Stops once the answer under way has come, so a GUI thread still busy is waited for and counted.
    double stopRecording() {
        const long long answers = m_answers.load();
        while (m_answers.load() < answers + 2)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        m_recording = false;
        return static_cast<double>(m_longestNs.load()) / 1e6;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answered{false};
    std::atomic<bool> m_recording{false};
    std::atomic<long long> m_longestNs{0};
    std::atomic<long long> m_answers{0};
    std::thread m_thread;
};

void startSendersRecording() {
    for (Shared::Sender& s : g_shared->senders)
        s.longestNs = 0;
    g_shared->recording = true;
}

// Waits until every sender has finished the call it was in, so a round trip held up is counted whole.
double stopSendersRecording() {
    g_shared->recording = false;
    for (Shared::Sender& s : g_shared->senders) {
        const long long calls = s.calls.load();
        while (s.calls.load() < calls + 2)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    long long longest = 0;
    for (const Shared::Sender& s : g_shared->senders)
        longest = std::max(longest, s.longestNs.load());
    return static_cast<double>(longest) / 1e6;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Whether the file holds exactly the text's bytes.
bool sameBytes(const std::string& path, const vextrel::LogText& text) {
    const std::optional<std::string> file = vextrel::test::readFile(path);
    if (!file || file->size() != text.size())
        return false;
    std::size_t at = 0;
    for (const std::string_view span : text.spans()) {
        if (file->compare(at, span.size(), span) != 0)
            return false;
        at += span.size();
    }
    return true;
}

template <typename Body> void onGui(Body body) {
    QMetaObject::invokeMethod(qApp, body, Qt::BlockingQueuedConnection);
}

struct Round {
    double quietAnswerMs = 0;
    double quietSendMs = 0;
    double saveAnswerMs = 0;
    double saveSendMs = 0;
    double saveSeconds = 0; // from choosing Save until the file was in place
    long long logBytes = 0; // when Save was chosen
    long long fileBytes = 0;
    bool fileIsTheLog = false;
};

QtMessageHandler g_defaultMessageHandler = nullptr;

void withoutSizeHintWarning(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (!message.contains(QLatin1String("propagateSizeHints")))
        g_defaultMessageHandler(type, context, message);
}

} // namespace

int main(int argc, char *argv[]) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string base = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string pattern = base + "/vextrel-save-flood-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        return 0;
    }
    const std::string folder = pattern;
    const vextrel::test::PrivateRuntimeDir runtime;

    // The senders exist before Qt starts a thread.
    void *memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        return 0;
    }
    g_shared = new (memory) Shared;
    std::vector<pid_t> senders;
    for (int s = 0; s < kSenders; ++s) {
        const pid_t pid = ::fork();
        if (pid == 0)
            sender(g_shared->senders[s]);
        if (pid > 0)
            senders.push_back(pid);
    }

    std::vector<Round> rounds;
    double megabytes = 0;
    {
        g_defaultMessageHandler = qInstallMessageHandler(withoutSizeHintWarning);
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("vextrel"));
        Vextrel = new TVextrel;
        if (!Vextrel->startReceiving(runtime.socketPath()))
            std::fprintf(stderr, "save_flood_bench: the window does not receive on %s\n",
                         runtime.socketPath().c_str());
        {
            vextrel::EntryLog& log = Vextrel->document().entries();
            std::string line;
            for (int i = 1; i <= kLines; ++i) {
                log.beginEntry(4242);
                line = std::to_string(i) + ". PID: 4242 message text of a running program, 48 bytes";
                line.resize(48, '.');
                log.append(line);
            }
            megabytes = static_cast<double>(log.wholeText().size()) / 1e6;
        }
        Vextrel->show();

        std::thread controller([&] {
            g_shared->state = Shared::Flooding;
            for (const Shared::Sender& s : g_shared->senders)
                while (s.calls.load() < 100)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The first Save makes the file dialog, which takes a while of its own; a cancelled Save makes it
            // here, so that the rounds measure the writing.
            onGui([] {
                FileDialog::setNextAnswer(std::nullopt);
                Vextrel->Act_SaveFile->trigger();
            });
            AnswerProbe probe;
            for (int r = 0; r < kRounds; ++r) {
                Round round;
                probe.startRecording();
                startSendersRecording();
                std::this_thread::sleep_for(std::chrono::duration<double>(kQuietSeconds));
                round.quietAnswerMs = probe.stopRecording();
                round.quietSendMs = stopSendersRecording();

                const std::string path = folder + "/saved-" + std::to_string(r) + ".txt";
                // The log when Save is chosen: a snapshot, made and dropped on the GUI thread, read here.
                vextrel::LogText chosen;
                probe.startRecording();
                startSendersRecording();
                const auto start = Clock::now();
                // Queued, not waited for: a window that saves on its GUI thread answers when it is done.
                QMetaObject::invokeMethod(
                    qApp,
                    [&] {
                        chosen = Vextrel->document().entries().wholeText().snapshot();
                        FileDialog::setNextAnswer(FileDialog::Answer{QString::fromStdString(path), 1});
                        Vextrel->Act_SaveFile->trigger();
                    },
                    Qt::QueuedConnection);
                while (!exists(path))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                round.saveSeconds = secondsSince(start);
                round.saveAnswerMs = probe.stopRecording();
                round.saveSendMs = stopSendersRecording();
                round.logBytes = static_cast<long long>(chosen.size());
                round.fileBytes = fileSize(path);
                round.fileIsTheLog = sameBytes(path, chosen);
                onGui([&] { chosen = vextrel::LogText(); });
                ::unlink(path.c_str());
                rounds.push_back(round);
            }
            g_shared->state = Shared::Ending;
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        QApplication::exec();
        controller.join();
        delete Vextrel;
        Vextrel = nullptr;
    }
    for (const pid_t pid : senders)
        ::waitpid(pid, nullptr, 0);
    ::rmdir(folder.c_str());

    std::printf(
        "save_flood_bench: Save of %d lines (%.0f MB at the start) from the window while %d processes "
        "send, files in %s\n",
        kLines, megabytes, kSenders, folder.c_str());
    std::printf("  %-6s %28s %28s %9s %9s  %s\n", "", "window's longest answer (ms)",
                "longest SendLogMessage (ms)", "save (s)", "MB saved", "file = log when chosen");
    std::printf("  %-6s %13s %14s %13s %14s\n", "", "during Save", "flood alone", "during Save",
                "flood alone");
    Round best;
    bool first = true;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const Round& round = rounds[r];
        std::printf("  round %zu %13.1f %14.1f %13.1f %14.1f %9.2f %9.0f  %s\n", r + 1, round.saveAnswerMs,
                    round.quietAnswerMs, round.saveSendMs, round.quietSendMs, round.saveSeconds,
                    static_cast<double>(round.fileBytes) / 1e6,
                    round.fileIsTheLog ? "yes"
                                       : (round.fileBytes == round.logBytes ? "NO (same size)" : "NO"));
        if (first ||
            std::max(round.saveAnswerMs, round.saveSendMs) < std::max(best.saveAnswerMs, best.saveSendMs))
            best = round;
        first = false;
    }
    double worstAnswer = 0;
    double worstSend = 0;
    for (const Round& round : rounds) {
        worstAnswer = std::max(worstAnswer, round.saveAnswerMs);
        worstSend = std::max(worstSend, round.saveSendMs);
    }
    if (!rounds.empty())
        std::printf("  worst of the rounds: window %.1f ms, senders %.1f ms\n", worstAnswer, worstSend);
    if (!rounds.empty())
        std::printf(
            "  best round: window %.1f ms, senders %.1f ms (goal <= %.0f ms each; floor: the flood alone, "
            "%.1f / %.1f ms)\n",
            best.saveAnswerMs, best.saveSendMs, kGoalMs, best.quietAnswerMs, best.quietSendMs);
    return 0;
}
