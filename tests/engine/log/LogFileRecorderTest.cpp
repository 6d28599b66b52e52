// The log written to a file as it grows holds what Save writes: every byte that entered the log,
// whatever the intake's path, the pause and the filter, and none of the user's edits.

#include "engine/log/LogFileRecorder.h"
#include "engine/log/Intake.h"
#include "engine/log/LogDocument.h"
#include "engine/log/LogFileWriter.h"
#include "engine/log/LogSaver.h"
#include "tests/support/EngineFakes.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

// A log, its intake and a file it is written to as it grows.
class LogFileRecorderTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    struct Log {
        explicit Log(const std::string& path) {
            int error = 0;
            writer = LogFileWriter::open({path}, error);
            EXPECT_TRUE(writer) << error;
        }
        void send(std::string_view text, std::uint32_t pid = 812) {
            intake.accept(LogView::EntryOrigin(pid), text);
        }
        void set(Option option, bool on) {
            options.set(option, on);
            if (option == Option::Suspend)
                intake.pauseChanged();
        }
        void record(std::size_t from, std::function<void()> wantHandOver = {}) {
            recorder = std::make_unique<LogFileRecorder>(document, *writer, from, std::move(wantHandOver));
        }

        LogDocument document{kInitialText, unknownProcesses()};
        Options options;
        Intake intake{options, document.entries(), [] { return TimeOfDay{14, 5, 9}; }};
        std::unique_ptr<LogFileWriter> writer;
        std::unique_ptr<LogFileRecorder> recorder;
    };

    // A log writing to a file of its own.
    std::unique_ptr<Log> makeLog() {
        m_path = m_folder.file("log" + std::to_string(++m_logs));
        return std::make_unique<Log>(m_path);
    }
    // What the file holds once everything handed over is written and the file closed.
    std::string fileAfterEnd(Log& log) {
        log.recorder->handOver();
        log.recorder.reset();
        log.writer.reset();
        return readFile(m_path).value_or("no file");
    }
    // What Save writes of the log now (not paused).
    std::string saved(const Log& log) {
        const std::string path = m_folder.file("saved");
        EXPECT_TRUE(saveLog(path, log.document.wholeText().spans(), nullptr));
        return readFile(path).value_or("not saved");
    }

    TempFolder m_folder{"vextrel-recorder"};
    std::string m_path;
    int m_logs = 0;
};

} // namespace

// A flood through every path of the intake, handed over at odd moments: runs of messages, a long
// message in slices, lines held while paused and released, the separator and the header layout, and
// entries that a filter keeps out of sight. The file is the bytes Save writes.
TEST_F(LogFileRecorderTest, AFloodThroughTheIntakeGivesTheFileSaveWrites) {
    const std::unique_ptr<Log> log = makeLog();
    int wanted = 0;
    log->record(0, [&wanted] { ++wanted; });
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i)
        texts.push_back("run line " + std::to_string(i));
    for (std::size_t at = 0; at < texts.size(); at += 500) {
        std::vector<std::string_view> run(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                          texts.begin() + static_cast<std::ptrdiff_t>(at + 500));
        log->intake.acceptRun(LogView::EntryOrigin(100 + static_cast<std::uint32_t>(at)), {.texts = run});
        if (at % 1000 == 0)
            log->recorder->handOver();
    }
    EXPECT_GT(wanted, 0);

    // A long message goes in over several steps, a slice at a time, as the receiver hands it on.
    constexpr std::size_t kSlice = 256 * 1024;
    const std::string longText(3 * kSlice + 17, 'L');
    ASSERT_TRUE(log->intake.openMessage(LogView::EntryOrigin(7), longText.size()));
    log->send("waits behind the long one");
    for (std::size_t at = 0; at < longText.size(); at += kSlice) {
        log->intake.extendMessage(std::string_view(longText).substr(at, kSlice));
        log->recorder->handOver();
    }
    log->intake.closeMessage();

    log->set(Option::Splitter, true);
    log->set(Option::Suspend, true);
    for (int i = 0; i < 50; ++i)
        log->send("held " + std::to_string(i));
    log->recorder->handOver(); // nothing new: held lines are not in the log yet
    log->set(Option::Suspend, false);
    log->set(Option::ToCaption, true);
    log->set(Option::InsrtTime, true);
    log->send("header\r\nlayout");

    ASSERT_TRUE(filterByPattern(log->document.entries(), EntryFilter::Pattern::OnlyMatching, "shown"));
    for (int i = 0; i < 100; ++i)
        log->send(i % 3 == 0 ? "shown " + std::to_string(i) : "hidden " + std::to_string(i), 900 + i % 4);
    log->recorder->handOver();
    log->send("hidden last, before the filter ends");
    log->document.entries().setFilter({});
    log->send("after the filter");

    const std::string expected = saved(*log);
    EXPECT_EQ(fileAfterEnd(*log), expected);
}

// What the user types or deletes in the log stays out of the file, and what arrived before an edit is
// written as it arrived, whether or not it was handed over before the edit.
TEST_F(LogFileRecorderTest, TheUsersEditsAreNotWritten) {
    const std::string lines = "1. PID: 812 a\r\n2. PID: 812 b\r\n3. PID: 812 c\r\n";
    const std::size_t atB = kInitialText.size() + 15; // where b's line starts; a is handed over
    const struct {
        const char *name;
        std::size_t pos;
        std::size_t removed;
        const char *inserted;
        std::string file;
    } cases[] = {
        // The line break that the log puts after a typed last line comes with the next message.
        {"typing at the end", kInitialText.size() + lines.size(), 0, "typed",
         std::string(kInitialText) + lines + "\r\n4. PID: 812 d\r\n"},
        {"deleting inside lines not handed over yet", atB + 10, 10, "",
         std::string(kInitialText) + lines.substr(0, 25) + lines.substr(35) + "4. PID: 812 d\r\n"},
        {"replacing bytes handed over already", 0, 5, "Replaced",
         std::string(kInitialText) + lines + "4. PID: 812 d\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Log> log = makeLog();
        log->record(0);
        log->send("a");
        log->recorder->handOver();
        log->send("b");
        log->send("c");
        log->document.shownText().replace(c.pos, c.removed, c.inserted);
        log->send("d");
        EXPECT_EQ(fileAfterEnd(*log), c.file);
    }
}

// Clear empties the log, not the file: what came before it is written (when handed over first, as the
// window does), and what comes after follows it. Writing that starts at the log's end writes only what
// comes next.
TEST_F(LogFileRecorderTest, ClearAndStartingAtTheEnd) {
    const std::unique_ptr<Log> log = makeLog();
    log->send("before");
    log->record(log->document.wholeText().size());
    log->send("first");
    log->recorder->handOver();
    log->intake.clear();
    log->send("after clear");
    EXPECT_EQ(fileAfterEnd(*log), "2. PID: 812 first\r\n1. PID: 812 after clear\r\n");
}
