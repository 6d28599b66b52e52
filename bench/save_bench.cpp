// Saving a big log: time and peak memory of saveLog next to one plain write() of the same bytes into the
// same folder. Prints figures only; never fails.
//
//   save_bench [folder]     (default: $TMPDIR or /tmp)

#include "engine/log/LogSaver.h"
#include "engine/text/LogText.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Line count of the full log. With the 58 bytes of makeLine and a CR LF per line, the log comes to
// 60 MB.
constexpr int kLines = 1'000'000;
constexpr int kRuns = 5;

// One line as the intake composes it: number, process id and a text, 58 bytes before its CR LF.
std::string makeLine(int number) {
    // The text around the number is 46 bytes, so number 1 gives 47 bytes and gets 11 dots, while
    // 1000000 gives 53 and gets 5. The resize therefore only pads and never cuts, and every line
    // costs the same.
    std::string line = std::to_string(number) + ". PID: 4242  message text of a running program";
    line.resize(58, '.');
    return line;
}

// Lets VmHWM measure from now on; without it the peak of building the log would hide the save's.
bool resetPeak() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    // The stream buffers the "5", so without this flush good() would answer before the kernel had
    // accepted or refused the write.
    clearRefs.flush();
    return clearRefs.good();
}

struct Measure {
    double seconds = 0;
    // Stays -1 when no run could reset the peak; print then leaves the figure out.
    long long peakExtraKb = -1; // above the resident size at the start of the run
};

// Runs `run` kRuns times and keeps the shortest time but the highest peak, so the two figures may
// come from different runs.
Measure measure(const std::function<void()>& run) {
    Measure best;
    best.seconds = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const bool peakReset = resetPeak();
        // Read after the reset and before the clock starts: memory already held, such as the log
        // itself, is subtracted from the peak, and reading /proc is not timed.
        const long long before = vextrel::test::statusBytes("VmRSS:") / 1024;
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best.seconds = std::min(best.seconds, elapsed.count());
        if (peakReset)
            best.peakExtraKb =
                std::max(best.peakExtraKb, vextrel::test::statusBytes("VmHWM:") / 1024 - before);
    }
    return best;
}

void plainWrite(const std::string& path, std::string_view bytes, bool sync) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::perror(path.c_str());
        return;
    }
    while (!bytes.empty()) {
        // write() may take fewer bytes than offered, so the loop drops what was written and offers
        // the rest. A result of 0 ends it too, as it would otherwise spin.
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            std::perror("write");
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Runs inside the timed call, so the synced figure includes waiting for the disk.
    if (sync && fsync(fd) != 0)
        std::perror("fsync");
    close(fd);
}

void save(const std::string& path, const std::vector<std::string_view>& view,
          const std::vector<std::string> *held) {
    const vextrel::SaveResult result = vextrel::saveLog(path, view, held);
    if (!result)
        std::printf("  save failed: %s\n", std::strerror(result.errorCode));
}

// A `floorSeconds` of 0 marks the row that is itself the floor and prints no ratio.
void print(const char *what, const Measure& m, double floorSeconds) {
    std::printf("  %-44s %8.1f ms", what, m.seconds * 1000);
    if (floorSeconds > 0)
        std::printf("  %5.2fx", m.seconds / floorSeconds);
    else
        std::printf("         ");
    if (m.peakExtraKb >= 0)
        std::printf("   peak +%lld KiB", m.peakExtraKb);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string pattern = base + "/vextrel-save-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the folder's real name is known only after this call.
    if (!mkdtemp(pattern.data())) {
        std::perror(pattern.c_str());
        return 0;
    }
    const std::string folder = pattern;

    vextrel::LogText view;
    std::vector<std::string> held;
    // The first 500,000 lines go here and the other 500,000 into `held`, so the paused case saves
    // the same lines as the full view.
    vextrel::LogText halfView;
    for (int i = 1; i <= kLines; ++i) {
        const std::string line = makeLine(i);
        view.append(line);
        if (i <= kLines / 2)
            halfView.append(line);
        else
            held.push_back(line);
    }
    // One contiguous copy for the plain write() that saveLog is measured against.
    const std::string bytes = view.bytes();
    std::printf("save_bench: %d lines, %.1f MB, folder %s, best of %d runs\n", kLines,
                double(bytes.size()) / 1e6, folder.c_str(), kRuns);
    if (!resetPeak())
        std::printf("  (peak memory not measured: /proc/self/clear_refs not writable)\n");

    const std::string plainPath = folder + "/plain.txt";
    const std::string savePath = folder + "/saved.txt";
    const Measure plain = measure([&] { plainWrite(plainPath, bytes, false); });
    const Measure plainSync = measure([&] { plainWrite(plainPath, bytes, true); });
    // spans() is called inside the lambda, so building the list of pieces counts towards the
    // save's time and peak.
    const Measure saved = measure([&] { save(savePath, view.spans(), nullptr); });
    const Measure savedHeld = measure([&] { save(savePath, halfView.spans(), &held); });
    std::printf("  %-44s %8s  %6s\n", "", "time", "ratio");
    print("floor: one plain write()", plain, 0);
    print("one plain write() + fsync", plainSync, plain.seconds);
    print("saveLog, all lines in the view", saved, plain.seconds);
    print("saveLog, half the lines held (paused)", savedHeld, plain.seconds);
    std::printf("  against write() + fsync: saveLog %.2fx, half held %.2fx\n",
                saved.seconds / plainSync.seconds, savedHeld.seconds / plainSync.seconds);
    std::printf("  goal: saveLog within 5x the plain write, no second copy of the log (%.1f MB) in memory\n",
                double(bytes.size()) / 1e6);

    std::error_code ignored;
    // With the error code passed in, a failed removal does not throw and the bench still ends with
    // 0.
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
