// Opening a log: a file read into the log byte for byte, its entries found, and the log replaced by it
// with what arrived meanwhile kept after it.

#include "engine/log/LogFileReader.h"
#include "engine/log/Intake.h"
#include "engine/log/LogDocument.h"
#include "engine/log/LogSaver.h"
#include "tests/support/EngineFakes.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace vextrel;
using namespace vextrel::test;

namespace {

// The entries of a log after the text before the first: where each begins and its sender's pid.
std::vector<std::pair<std::size_t, std::uint32_t>> entriesOf(const EntryIndex& entries,
                                                             const ProcessTable& table) {
    std::vector<std::pair<std::size_t, std::uint32_t>> found;
    for (std::size_t e = 1; e < entries.size(); ++e)
        found.emplace_back(entries.start(e), table[entries.process(e)].pid);
    return found;
}

std::vector<std::pair<std::size_t, std::uint32_t>> entriesOf(const OpenedLog& log) {
    std::vector<std::pair<std::size_t, std::uint32_t>> found;
    for (std::size_t e = 1; e < log.entries.size(); ++e)
        found.emplace_back(log.entries.start(e), log.processIds[log.entries.process(e) - log.processBase]);
    return found;
}

class LogFileReaderTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
    std::string path(const std::string& name) const { return m_folder.file(name); }
    TempFolder m_folder{"vextrel-open"};
};

} // namespace

// A log of some 20 MiB, as the intake writes and Save saves it, so that lines and heads cross the parts
// that threads read (of the size the window reads, and of one chunk, so that many heads cross): read
// back on one thread or several, it is the same bytes with the same entries.
TEST_F(LogFileReaderTest, ASavedLogReadsBackByteForByteWithItsEntries) {
    TextDisplay display;
    EntryLog entries(display, unknownProcesses());
    Options options;
    options.set(Option::InsrtTime, true);
    Intake intake(options, entries, [] { return TimeOfDay{9, 5, 1}; });
    for (std::uint32_t i = 0; display.text.size() < (std::size_t{20} << 20); ++i) {
        options.set(Option::ToCaption, i % 1000 < 10);
        intake.accept(LogView::EntryOrigin(4000 + i % 7),
                      i % 5000 == 0 ? std::string(70000, 'w') : "line " + std::to_string(i));
    }
    ASSERT_TRUE(saveLog(path("saved.log"), display.text.spans(), nullptr));
    const auto expected = entriesOf(entries.entries(), entries.processes());

    const struct {
        unsigned threads;
        std::size_t partBytes;
    } reads[] = {{1, ReadOptions::kPartBytes},
                 {3, ReadOptions::kPartBytes},
                 {8, ReadOptions::kPartBytes},
                 {8, LogText::kChunkBytes},
                 {2, 1}};
    for (const auto& how : reads) {
        SCOPED_TRACE(std::to_string(how.threads) + " threads, parts of " + std::to_string(how.partBytes));
        std::atomic<std::uint64_t> total{0}, done{0};
        ReadOptions read;
        read.threads = how.threads;
        read.partBytes = how.partBytes;
        read.processBase = 17;
        read.total = &total;
        read.done = &done;
        const ReadResult result = readLogFile(path("saved.log"), read);
        ASSERT_EQ(result.failure, ReadResult::Failure::None);
        EXPECT_EQ(total, display.text.size());
        EXPECT_EQ(done, display.text.size());
        EXPECT_TRUE(result.log.text.bytes() == display.text.bytes());
        EXPECT_EQ(result.log.text.lineCount(), display.text.lineCount());
        EXPECT_EQ(result.log.processIds.size(), 7u);
        EXPECT_TRUE(entriesOf(result.log) == expected);
    }
}

// Whatever the file holds is kept as it is: LF line breaks, no line break at the end, bytes that are not
// UTF-8, a zero byte. Files that say nothing of their size (of /proc) are read to their end.
TEST_F(LogFileReaderTest, AnyBytesAreKeptAsTheyAre) {
    const std::string bytes =
        std::string("\xff\xfe not UTF-8 \xc3\x28\n1. PID: 3 LF only\nzero \0 byte\n2. PID: 4 end", 59);
    ASSERT_TRUE(writeFile(path("odd"), bytes));
    const ReadResult result = readLogFile(path("odd"));
    ASSERT_EQ(result.failure, ReadResult::Failure::None);
    EXPECT_EQ(result.log.text.bytes(), bytes);
    EXPECT_EQ(entriesOf(result.log), (std::vector<std::pair<std::size_t, std::uint32_t>>{{16, 3}, {46, 4}}));

    const ReadResult status = readLogFile("/proc/self/status");
    ASSERT_EQ(status.failure, ReadResult::Failure::None);
    EXPECT_EQ(status.log.text.copy(0, 5), "Name:");
}

// A file that cannot be opened says why, and at which step; a cancelled read gives nothing.
TEST_F(LogFileReaderTest, FailuresSayWhereAndWhy) {
    ReadResult result = readLogFile(path("missing"));
    EXPECT_EQ(result.failure, ReadResult::Failure::Open);
    EXPECT_EQ(result.error, ENOENT);
    result = readLogFile(m_folder.path());
    EXPECT_EQ(result.failure, ReadResult::Failure::Open);
    EXPECT_EQ(result.error, EISDIR);

    ASSERT_TRUE(writeFile(path("log"), "1. PID: 1 a\r\n"));
    const std::atomic<bool> cancel{true};
    ReadOptions read;
    read.cancel = &cancel;
    result = readLogFile(path("log"), read);
    EXPECT_EQ(result.failure, ReadResult::Failure::Cancelled);
    EXPECT_TRUE(result.log.text.empty());
}

// The log becomes the file's: its entries have their senders (process filters work on them), the
// history goes, and the entries that arrived from `keptFrom` on follow on a line of their own, with
// their senders, also while a filter is on.
TEST_F(LogFileReaderTest, TheOpenedLogTakesThePlaceOfTheLogAndWhatCameMeanwhileFollows) {
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "filtered" : "unfiltered");
        LogDocument document(kInitialText, unknownProcesses());
        Options options;
        Intake intake(options, document.entries(), [] { return TimeOfDay{}; });
        intake.accept(LogView::EntryOrigin(1), "old");
        const std::size_t keptFrom = document.wholeText().size();
        intake.accept(LogView::EntryOrigin(2), "came meanwhile");
        if (filtered) {
            EntryFilter filter;
            filter.hiddenProcesses = {9};
            document.entries().setFilter(filter);
            while (!document.entries().rebuildStep()) {
            }
        }
        ASSERT_TRUE(writeFile(path("opened"), "from the file\n1. PID: 9 nine\n2. PID: 8 eight"));
        ReadOptions read;
        read.processBase = 5; // the table has 2 slots: the base is moved on
        ReadResult result = readLogFile(path("opened"), read);
        ASSERT_EQ(result.failure, ReadResult::Failure::None);
        document.replaceLog(std::move(result.log), keptFrom);
        while (!document.entries().rebuildStep()) {
        }

        const std::string whole =
            "from the file\n1. PID: 9 nine\n2. PID: 8 eight\r\n2. PID: 2 came meanwhile\r\n";
        EXPECT_EQ(document.wholeText().bytes(), whole);
        EXPECT_EQ(entriesOf(document.entries().entries(), document.entries().processes()),
                  (std::vector<std::pair<std::size_t, std::uint32_t>>{{14, 9}, {29, 8}, {46, 2}}));
        EXPECT_EQ(document.shownText().bytes(),
                  filtered ? "from the file\n2. PID: 8 eight\r\n2. PID: 2 came meanwhile\r\n" : whole);
        EXPECT_FALSE(document.history().canUndo());
        // The next message follows, and an edit keeps the entries in step.
        intake.accept(LogView::EntryOrigin(3), "next");
        EXPECT_EQ(document.entries().processIdAt(document.shownText().size() - 3), 3u);
    }
}
