#include "engine/log/LogFileWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/uio.h>

using namespace vextrel;
using vextrel::test::readFile;
using vextrel::test::writeFile;

namespace {

// Hands `bytes` to the writer as the log's owner does: a snapshot of a text holding them.
void hand(LogFileWriter& writer, std::string_view bytes) {
    const LogText text(bytes);
    writer.write(text.snapshot(), 0, text.size());
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> filesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = readFile(entry.path().string()).value_or("?");
    return files;
}

class LogFileWriterTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
    std::string path(const std::string& name = "log") const { return m_folder.file(name); }

    std::unique_ptr<LogFileWriter> open(LogFileSettings settings, const LogFileCalls& calls = {}) {
        int error = -1;
        auto writer = LogFileWriter::open(std::move(settings), error, calls);
        EXPECT_TRUE(writer) << "errno " << error;
        EXPECT_EQ(error, 0);
        return writer;
    }

    vextrel::test::TempFolder m_folder{"vextrel-logfile"};
};

// A disk that takes nothing while `full` is set, and one that blocks while `stalled` is set: the seams
// for a full and for a slow disk. Plain globals, as the writer takes plain function pointers.
std::atomic<bool> g_full{false};
std::mutex g_stallMutex;
std::condition_variable g_stallChanged;
bool g_stalled = false;
std::atomic<int> g_stalledCalls{0};

ssize_t writevUnlessFull(int fd, const iovec *parts, int count) {
    if (g_full) {
        errno = ENOSPC;
        return -1;
    }
    return ::writev(fd, parts, count);
}

ssize_t writevWhenReleased(int fd, const iovec *parts, int count) {
    std::unique_lock lock(g_stallMutex);
    ++g_stalledCalls;
    g_stallChanged.notify_all();
    g_stallChanged.wait(lock, [] { return !g_stalled; });
    lock.unlock();
    return ::writev(fd, parts, count);
}

void setStalled(bool stalled) {
    std::lock_guard lock(g_stallMutex);
    g_stalled = stalled;
    g_stallChanged.notify_all();
}

} // namespace

TEST(LogFileSizes, SizesTakeBinaryUnits) {
    const struct {
        const char *text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"4096", 4096},
        {"512k", 512u << 10},
        {"10M", 10u << 20},
        {"1G", std::uint64_t{1} << 30},
        {"3g", std::uint64_t{3} << 30},
        {"0", std::nullopt},
        {"0M", std::nullopt},
        {"", std::nullopt},
        {"M", std::nullopt},
        {"10MB", std::nullopt},
        {"-1", std::nullopt},
        {"1.5G", std::nullopt},
        {"18446744073709551615", std::uint64_t{18446744073709551615u}},
        {"18446744073709551616", std::nullopt},
        {"17179869184G", std::nullopt}, // 2^34 G is 2^64 bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseByteSize(c.text), c.bytes) << c.text;
}

// The files rotation leaves, for lines handed over in pieces: each file ends at a line end and stays
// within the size unless one line alone is longer; path.1 is the newest rotated file.
TEST_F(LogFileWriterTest, RotationKeepsLinesWholeAndTheNewestFiles) {
    const struct {
        const char *name;
        std::uint64_t rotate;
        unsigned keep;
        std::string before; // in the file before writing begins
        std::vector<std::string> pieces;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"no rotation", 0, 4, "", {"1\r\n2\r\n", "3\r\n"}, {{"log", "1\r\n2\r\n3\r\n"}}},
        {"two lines a file, two kept",
         25,
         2,
         "",
         {"line0001\r\nline0002\r\nline0003\r\n", "line0004\r\nline0005\r\nline0006\r\n"},
         {{"log", "line0005\r\nline0006\r\n"},
          {"log.1", "line0003\r\nline0004\r\n"},
          {"log.2", "line0001\r\nline0002\r\n"}}},
        {"one kept: the oldest go",
         25,
         1,
         "",
         {"line0001\r\nline0002\r\nline0003\r\nline0004\r\nline0005\r\nline0006\r\n"},
         {{"log", "line0005\r\nline0006\r\n"}, {"log.1", "line0003\r\nline0004\r\n"}}},
        {"none kept", 25, 0, "", {"line0001\r\nline0002\r\nline0003\r\n"}, {{"log", "line0003\r\n"}}},
        {"exactly full",
         20,
         3,
         "",
         {"line0001\r\nline0002\r\n", "x\n"},
         {{"log", "x\n"}, {"log.1", "line0001\r\nline0002\r\n"}}},
        {"a line longer than a file",
         8,
         3,
         "",
         {"ab\n", "aaaaaaaaaaaa\n", "b\n"},
         {{"log", "b\n"}, {"log.1", "aaaaaaaaaaaa\n"}, {"log.2", "ab\n"}}},
        {"a line split over pieces stays in one file",
         12,
         3,
         "",
         {"line1\nli", "ne2\nline3\n"},
         {{"log", "line3\n"}, {"log.1", "line1\nline2\n"}}},
        {"what the file held counts",
         10,
         3,
         "old\n",
         {"12345\nabc\n"},
         {{"log", "abc\n"}, {"log.1", "old\n12345\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path()))
            std::filesystem::remove(entry.path());
        if (!c.before.empty()) {
            ASSERT_TRUE(writeFile(path(), c.before));
        }
        {
            auto writer = open({path(), c.rotate, c.keep});
            ASSERT_TRUE(writer);
            for (const std::string& piece : c.pieces)
                hand(*writer, piece);
        }
        EXPECT_EQ(filesIn(m_folder.path()), c.files);
    }
}

// Rotation moves what is there along: an older log.1 becomes log.2, and the one past `keep` goes.
TEST_F(LogFileWriterTest, RotationShiftsOlderFilesAlong) {
    ASSERT_TRUE(writeFile(path(), "c\n"));
    ASSERT_TRUE(writeFile(path("log.1"), "b\n"));
    ASSERT_TRUE(writeFile(path("log.2"), "a\n"));
    {
        auto writer = open({path(), 2, 2});
        ASSERT_TRUE(writer);
        hand(*writer, "d\n");
        writer->waitUntilWritten();
        EXPECT_EQ(writer->status().rotations, 1u);
    }
    EXPECT_EQ(filesIn(m_folder.path()),
              (std::map<std::string, std::string>{{"log", "d\n"}, {"log.1", "c\n"}, {"log.2", "b\n"}}));
}

// A file that cannot be opened is said at once; writing appends to what a file holds.
TEST_F(LogFileWriterTest, OpeningFailsAtOnceAndWritingAppends) {
    int error = 0;
    EXPECT_FALSE(LogFileWriter::open({path("no/such/folder/log")}, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(LogFileWriter::open({m_folder.path()}, error));
    EXPECT_EQ(error, EISDIR);

    ASSERT_TRUE(writeFile(path(), "before\n"));
    {
        auto writer = open({path()});
        ASSERT_TRUE(writer);
        hand(*writer, "1. PID: 1 a\r\n");
        writer->waitUntilWritten();
        EXPECT_EQ(writer->status().writtenBytes, 13u);
    }
    EXPECT_EQ(readFile(path()), "before\n1. PID: 1 a\r\n");
}

// A full disk: nothing is written, the status says why, and what could not be written when writing ends
// is counted, bytes and lines.
TEST_F(LogFileWriterTest, AFullDiskIsReportedAndWhatItDidNotTakeIsCounted) {
    auto writer = open({"/dev/full"});
    ASSERT_TRUE(writer);
    hand(*writer, "1. PID: 1 a\r\n2. PID: 1 b\r\n");
    hand(*writer, "3. PID: 1 c\r\n");
    writer->waitUntilWritten();
    EXPECT_EQ(writer->status().error, ENOSPC);
    EXPECT_EQ(writer->status().writtenBytes, 0u);
    writer->finish();
    writer->waitUntilFinished();
    const LogFileStatus status = writer->status();
    EXPECT_EQ(status.lostBytes, 39u);
    EXPECT_EQ(status.lostLines, 3u);
    EXPECT_EQ(status.queuedBytes, 0u);
}

// A disk that fills up and frees again: the bytes wait in the queue, in order, and go once it takes
// them again; nothing is lost.
TEST_F(LogFileWriterTest, WritingGoesOnInOrderOnceTheDiskTakesBytesAgain) {
    g_full = true;
    LogFileCalls calls;
    calls.writev = writevUnlessFull;
    auto writer = open({path()}, calls);
    ASSERT_TRUE(writer);
    hand(*writer, "one\r\n");
    writer->waitUntilWritten();
    EXPECT_EQ(writer->status().error, ENOSPC);
    hand(*writer, "two\r\n");
    g_full = false;
    // The next try comes after kRetryTime by itself.
    do
        writer->waitUntilWritten();
    while (writer->status().error != 0);
    const LogFileStatus status = writer->status();
    EXPECT_EQ(status.error, 0);
    EXPECT_EQ(status.lostBytes, 0u);
    EXPECT_EQ(readFile(path()), "one\r\ntwo\r\n");
}

// A slow disk never holds up the thread that hands the bytes over: past the queue's bound they are
// dropped and counted, and what was queued is written once the disk goes on.
TEST_F(LogFileWriterTest, ASlowDiskDropsWhatOverflowsTheQueueWithoutWaiting) {
    setStalled(true);
    g_stalledCalls = 0;
    LogFileCalls calls;
    calls.writev = writevWhenReleased;
    LogFileSettings settings{path()};
    settings.maxQueuedBytes = std::uint64_t{16} << 20;
    auto writer = open(settings, calls);
    ASSERT_TRUE(writer);
    hand(*writer, "first\n");
    {
        // The writing thread is inside its write now, and stays there.
        std::unique_lock lock(g_stallMutex);
        g_stallChanged.wait(lock, [] { return g_stalledCalls > 0; });
    }
    const std::string line(1023, 'x');
    const std::string block = [&] {
        std::string bytes;
        for (int i = 0; i < 1024; ++i)
            bytes += line + "\n";
        return bytes; // 1 MiB, 1024 lines
    }();
    const std::uint64_t blocks = settings.maxQueuedBytes / block.size() + 3;
    const LogText text(block);
    for (std::uint64_t i = 0; i < blocks; ++i)
        writer->write(text.snapshot(), 0, text.size()); // returns although nothing is written
    LogFileStatus status = writer->status();
    EXPECT_EQ(status.queuedBytes, 6 + (blocks - 4) * block.size());
    // "first" holds 6 bytes of the bound, so one block more than the bound's share is dropped.
    EXPECT_EQ(status.lostBytes, 4 * block.size());
    EXPECT_EQ(status.lostLines, 4u * 1024u);
    setStalled(false);
    writer->waitUntilWritten();
    status = writer->status();
    EXPECT_EQ(status.writtenBytes, 6 + (blocks - 4) * block.size());
    EXPECT_EQ(status.queuedBytes, 0u);
    writer.reset();
    EXPECT_EQ(std::filesystem::file_size(path()), 6 + (blocks - 4) * block.size());
}
