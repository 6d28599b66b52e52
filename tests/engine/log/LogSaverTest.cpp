#include "engine/log/LogSaver.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <semaphore>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

using vextrel::ExtensionTable;
using vextrel::SaveCalls;
using vextrel::saveLog;
using vextrel::SaveResult;
using vextrel::test::readFile;
using vextrel::test::writeFile;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// A fresh folder per test, removed with everything in it afterwards.
class LogSaverTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_temp = std::make_unique<vextrel::test::TempFolder>("vextrel-save");
        ASSERT_TRUE(m_temp->isValid());
        m_folder = m_temp->path();
    }
    void TearDown() override { m_temp.reset(); }

    std::string path(std::string_view name) const { return m_folder + "/" + std::string(name); }

    std::set<std::string> folderContents() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<vextrel::test::TempFolder> m_temp;
    std::string m_folder;
};

} // namespace

TEST(LogSaverNames, DefaultExtensionFollowsTheChosenFileType) {
    struct Case {
        std::string_view name;
        int filterIndex;
        std::string_view expected;
    };
    const Case cases[] = {
        {"/tmp/log", 1, "/tmp/log.txt"},
        {"/tmp/log", 2, "/tmp/log.log"},
        {"/tmp/log", 3, "/tmp/log"},
        {"/tmp/log.dat", 1, "/tmp/log.dat"},
        {"/tmp/my.dir/log", 1, "/tmp/my.dir/log.txt"},
        {"/tmp/log.", 1, "/tmp/log."},
        {"log", 2, "log.log"},
        // The rule taken literally: a hidden name's leading dot starts its extension.
        {"/tmp/.log", 1, "/tmp/.log"},
        {"/tmp/.hidden.d/log", 2, "/tmp/.hidden.d/log.log"},
        // "\" is an ordinary character in a name here, so the dot before it still counts.
        {"/tmp/my.dir\\log", 1, "/tmp/my.dir\\log"},
        {"/tmp/log", 0, "/tmp/log"},
        {"/tmp/log", 4, "/tmp/log"},
    };
    EXPECT_EQ(ExtensionTable.size(), 3u);
    for (const Case& c : cases)
        EXPECT_EQ(vextrel::withDefaultExtension(c.name, c.filterIndex), c.expected)
            << c.name << " type " << c.filterIndex;
}

// The engine reports codes; the window's words for them are tested with the window.
TEST(LogSaverNames, AFailureCarriesItsCode) {
    EXPECT_TRUE(SaveResult::success());
    EXPECT_FALSE(SaveResult::failure(ENOSPC));
    EXPECT_EQ(SaveResult::failure(ENOSPC).errorCode, ENOSPC);
    EXPECT_FALSE(SaveResult::failure(0));
    EXPECT_EQ(SaveResult::failure(0).errorCode, 0);
}

TEST_F(LogSaverTest, FileExistsCountsFilesAndLinksButNotFolders) {
    writeFile(path("file"), "x");
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_TRUE(vextrel::fileExists(path("file")));
    EXPECT_TRUE(vextrel::fileExists(path("dangling")));
    EXPECT_FALSE(vextrel::fileExists(path("missing")));
    EXPECT_FALSE(vextrel::fileExists(m_folder));
}

TEST_F(LogSaverTest, EveryByteComesBackUnchanged) {
    std::string view;
    for (int byte = 0x01; byte <= 0xFF; ++byte)
        view += static_cast<char>(byte);
    view += "\r\n\xCF\xF0\xE8\xE2\xE5\xF2\r\n"; // CP1251 text
    view += "lone\rCR and a lone \x80\r\n";
    const std::vector<std::string> held{"held \xC0\xFF\r", std::string("zero\0inside", 11)};

    ASSERT_TRUE(saveLog(path("bytes.txt"), view, nullptr));
    EXPECT_EQ(readFile(path("bytes.txt")), view);

    ASSERT_TRUE(saveLog(path("held.txt"), view, &held));
    EXPECT_EQ(readFile(path("held.txt")), view + held[0] + "\r\n" + held[1] + "\r\n");
}

TEST_F(LogSaverTest, HeldLinesFollowTheViewOnlyWhenPassed) {
    struct Case {
        std::string_view view;
        std::optional<std::vector<std::string>> held;
        std::string_view expected;
    };
    const Case cases[] = {
        {"a\r\n", std::nullopt, "a\r\n"},
        {"a\r\n", std::vector<std::string>{"x", "y\r\nz"}, "a\r\nx\r\ny\r\nz\r\n"},
        {"a\r\n", std::vector<std::string>{}, "a\r\n"},
        {"", std::nullopt, ""}, // after Clear: an empty file
        {"", std::vector<std::string>{"x"}, "x\r\n"},
        {"", std::vector<std::string>{""}, "\r\n"},
        // The view's bytes are written as they are, even when the user left the last line open.
        {"typed", std::vector<std::string>{"x"}, "typedx\r\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = path("case" + std::to_string(n++));
        ASSERT_TRUE(saveLog(file, c.view, c.held ? &*c.held : nullptr)) << file;
        EXPECT_EQ(readFile(file), c.expected) << file;
        EXPECT_TRUE(std::filesystem::is_regular_file(file));
    }
}

namespace {

// Writes at most an odd number of bytes per call, as a slow device or a signal can make any write come up
// short: the rest must follow from the right byte of the right part.
ssize_t trickle(int fd, const iovec *parts, int count) {
    std::vector<iovec> some;
    std::size_t left = 1021;
    for (int i = 0; i < count && left > 0; ++i) {
        some.push_back(parts[i]);
        some.back().iov_len = std::min(some.back().iov_len, left);
        left -= some.back().iov_len;
    }
    return ::writev(fd, some.data(), static_cast<int>(some.size()));
}

} // namespace

TEST_F(LogSaverTest, ShortWritesAndManyHeldLinesComeOutWhole) {
    // Entries longer than 4 KiB are written from where they are, shorter ones and the CR LFs are gathered;
    // the two sets fill the writer's batch of parts first on a long entry and on a CR LF.
    struct Case {
        std::string view;
        int entries;
        int everyNthLong;
    };
    const Case cases[] = {
        {"view\r\n", 4000, 7},
        {std::string(5000, 'v'), 600, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> held;
        std::string expected = c.view;
        for (int i = 0; i < c.entries; ++i) {
            const std::size_t length = i % c.everyNthLong == 0 ? 5000 : 90;
            held.push_back(std::to_string(i) + std::string(length, static_cast<char>('a' + i % 26)));
            expected += held.back() + "\r\n";
        }
        SaveCalls calls;
        calls.writev = trickle;
        const std::string shortWrites = path("short" + std::to_string(n));
        const std::string wholeWrites = path("whole" + std::to_string(n++));
        ASSERT_TRUE(saveLog(shortWrites, c.view, &held, calls));
        EXPECT_EQ(readFile(shortWrites), expected);
        ASSERT_TRUE(saveLog(wholeWrites, c.view, &held));
        EXPECT_EQ(readFile(wholeWrites), expected);
    }
}

TEST_F(LogSaverTest, ReplacingKeepsPermissionsAndOwnerAndWritesNothingOld) {
    writeFile(path("old.txt"), "a much longer old content that must not survive\r\n");
    ASSERT_EQ(chmod(path("old.txt").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("old.txt").c_str(), 4242, 4343), 0);
    }

    ASSERT_TRUE(saveLog(path("old.txt"), "new\r\n", nullptr));
    EXPECT_EQ(readFile(path("old.txt")), "new\r\n");
    EXPECT_EQ(modeOf(path("old.txt")), S_IFREG | 0640);
    if (root) {
        struct stat st {};
        ASSERT_EQ(stat(path("old.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    EXPECT_EQ(folderContents(), std::set<std::string>{"old.txt"});

    const mode_t mask = umask(022);
    umask(mask);
    ASSERT_TRUE(saveLog(path("new.txt"), "x", nullptr));
    EXPECT_EQ(modeOf(path("new.txt")), S_IFREG | (0666 & ~mask));
}

TEST_F(LogSaverTest, ALinkIsFollowedAndKept) {
    writeFile(path("real.txt"), "old");
    ASSERT_EQ(symlink("real.txt", path("link").c_str()), 0);
    ASSERT_EQ(symlink(path("link").c_str(), path("link2").c_str()), 0); // a chain, absolute
    ASSERT_EQ(symlink("made.txt", path("dangling").c_str()), 0);

    ASSERT_TRUE(saveLog(path("link2"), "through\r\n", nullptr));
    EXPECT_TRUE(S_ISLNK(modeOf(path("link"))));
    EXPECT_TRUE(S_ISLNK(modeOf(path("link2"))));
    EXPECT_EQ(readFile(path("real.txt")), "through\r\n");

    ASSERT_TRUE(saveLog(path("dangling"), "made\r\n", nullptr));
    EXPECT_TRUE(S_ISLNK(modeOf(path("dangling"))));
    EXPECT_EQ(readFile(path("made.txt")), "made\r\n");
}

namespace {

int g_writeCalls = 0;

ssize_t failAtOnce(int, const iovec *, int) {
    errno = EIO;
    return -1;
}
ssize_t failAfterSomeBytes(int fd, const iovec *parts, int) {
    if (g_writeCalls++ == 0)
        return ::write(fd, parts[0].iov_base, std::min<std::size_t>(parts[0].iov_len, 3));
    errno = ENOSPC;
    return -1;
}
ssize_t writeNothing(int, const iovec *, int) {
    errno = 0;
    return 0;
}
int failSync(int) {
    errno = EIO;
    return -1;
}
int failClose(int fd) {
    ::close(fd);
    errno = EDQUOT;
    return -1;
}
int failRename(const char *, const char *) {
    errno = EXDEV;
    return -1;
}

} // namespace

TEST_F(LogSaverTest, AFailedSaveLeavesTheOldFileAsItWas) {
    struct Case {
        const char *what;
        SaveCalls calls;
        int expectedCode;
    };
    const Case cases[] = {
        {"write fails", {failAtOnce, nullptr, nullptr, nullptr}, EIO},
        {"disk full after a few bytes", {failAfterSomeBytes, nullptr, nullptr, nullptr}, ENOSPC},
        {"write takes nothing, no errno", {writeNothing, nullptr, nullptr, nullptr}, 0},
        {"fsync fails", {nullptr, failSync, nullptr, nullptr}, EIO},
        {"close fails", {nullptr, nullptr, failClose, nullptr}, EDQUOT},
        {"rename fails", {nullptr, nullptr, nullptr, failRename}, EXDEV},
    };
    const std::string old = "the old log\r\n";
    writeFile(path("log.txt"), old);
    ASSERT_EQ(chmod(path("log.txt").c_str(), 0604), 0);
    const std::vector<std::string> held{"held"};
    for (const Case& c : cases) {
        g_writeCalls = 0;
        const SaveResult replaced = saveLog(path("log.txt"), "the new log\r\n", &held, c.calls);
        EXPECT_FALSE(replaced.ok) << c.what;
        EXPECT_EQ(replaced.errorCode, c.expectedCode) << c.what;
        EXPECT_EQ(readFile(path("log.txt")), old) << c.what;
        EXPECT_EQ(modeOf(path("log.txt")), S_IFREG | 0604) << c.what;

        g_writeCalls = 0;
        EXPECT_FALSE(saveLog(path("fresh.txt"), "the new log\r\n", &held, c.calls)) << c.what;
        EXPECT_EQ(folderContents(), std::set<std::string>{"log.txt"}) << c.what << ": a file was left behind";
    }
}

TEST_F(LogSaverTest, TargetsThatCannotBeWrittenReportTheSystemError) {
    writeFile(path("file"), "x");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    struct Case {
        std::string target;
        int expectedCode;
    };
    const Case cases[] = {
        {path("missing/log.txt"), ENOENT},
        {path("folder"), EISDIR},
        {path("file/log.txt"), ENOTDIR},
        {path("loop"), ELOOP},
        {"", ENOENT},
    };
    for (const Case& c : cases) {
        const SaveResult result = saveLog(c.target, "text\r\n", nullptr);
        EXPECT_FALSE(result.ok) << c.target;
        EXPECT_EQ(result.errorCode, c.expectedCode) << c.target;
    }
    EXPECT_EQ(folderContents(), (std::set<std::string>{"file", "folder", "loop"}));
}

TEST_F(LogSaverTest, AReadOnlyFolderRefusesTheSave) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    writeFile(path("log.txt"), "old");
    ASSERT_EQ(chmod(m_folder.c_str(), 0555), 0);
    const SaveResult result = saveLog(path("log.txt"), "new", nullptr);
    EXPECT_EQ(result.errorCode, EACCES);
    EXPECT_EQ(readFile(path("log.txt")), "old");
}

TEST_F(LogSaverTest, DevicesAreWrittenInPlace) {
    if (access("/dev/full", W_OK) != 0 || access("/dev/null", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full or /dev/null here";
    const SaveResult full = saveLog("/dev/full", "text\r\n", nullptr);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.errorCode, ENOSPC);

    EXPECT_TRUE(saveLog("/dev/null", "text\r\n", nullptr));
    EXPECT_TRUE(S_ISCHR(modeOf("/dev/null"))); // not replaced by a regular file
}

// A read from a FIFO that no writer holds open returns end-of-file at once, so a reader thread started
// before the save opens the FIFO would stop before the save begins. A second writer kept open for the
// reader's sake makes it wait for the save's bytes instead.
static int holdWriterOpen(const std::string& fifo) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
}

TEST_F(LogSaverTest, AFifoIsWrittenToItsReaderWithoutWaitingOrDying) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Nobody reading: the save fails at once instead of waiting for a reader.
    EXPECT_EQ(saveLog(fifo, "text", nullptr).errorCode, ENXIO);

    const std::string view(1 << 20, 'v');
    const std::vector<std::string> held{"h1", "h2"};
    {
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
        const int keepOpen = holdWriterOpen(fifo);
        std::string received;
        std::thread readAll([&] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(reader, buffer, sizeof buffer)) > 0)
                received.append(buffer, static_cast<std::size_t>(n));
        });
        const SaveResult result = saveLog(fifo, view, &held);
        close(keepOpen);
        readAll.join();
        close(reader);
        EXPECT_TRUE(result.ok) << std::strerror(result.errorCode);
        EXPECT_EQ(received, view + "h1\r\nh2\r\n");
    }
    {
        // A reader that goes away mid-save ends it with EPIPE; SIGPIPE must not end the program.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
        const int keepOpen = holdWriterOpen(fifo);
        std::thread readSome([&] {
            char buffer[16];
            (void)!read(reader, buffer, sizeof buffer);
            close(reader);
        });
        const SaveResult result = saveLog(fifo, view, &held);
        readSome.join();
        close(keepOpen);
        EXPECT_EQ(result.errorCode, EPIPE);
    }
}

namespace {

// Holds a background save where its file is open, until released; and tells when it is done.
struct HeldSave {
    std::atomic<bool> reached{false};
    std::binary_semaphore release{0};
    std::atomic<bool> done{false};
    std::thread::id doneOn;

    std::function<void()> gate() {
        return [this] {
            reached = true;
            reached.notify_all();
            (void)release.try_acquire_for(vextrel::test::kDeadline);
        };
    }
    std::function<void()> whenDone() {
        return [this] {
            doneOn = std::this_thread::get_id();
            done = true;
            done.notify_all();
        };
    }
};

} // namespace

// The file is the text and the held lines as they were when the save was made: appends, an edit of a
// chunk the save still reads, and Clear meanwhile reach neither the file nor the saving thread.
TEST_F(LogSaverTest, ABackgroundSaveWritesTheLogAsItWasWhenMade) {
    vextrel::LogText text;
    std::string expected;
    for (int i = 0; i < 5000; ++i) { // several chunks
        const std::string line =
            std::to_string(i) + ". PID: 42 " + std::string(40, static_cast<char>('a' + i % 26));
        text.append(line);
        expected += line + "\r\n";
    }
    ASSERT_GT(text.chunkCount(), 2u);
    std::vector<std::string> held{"held 1", "held 2"};
    expected += "held 1\r\nheld 2\r\n";

    HeldSave saving;
    auto save = std::make_unique<vextrel::BackgroundSave>(path("log.txt"), text, &held, saving.whenDone(),
                                                          SaveCalls{}, saving.gate());
    saving.reached.wait(false);
    EXPECT_FALSE(save->finished());
    text.append("appended while saving");
    text.insert(0, "typed at the start ");
    text.replace(text.size() / 2, 10, "replaced");
    held.push_back("held while saving");
    text.clear();
    held.clear();
    text.append("after Clear");

    saving.release.release();
    saving.done.wait(false);
    EXPECT_TRUE(save->finished());
    EXPECT_TRUE(save->result());
    EXPECT_NE(saving.doneOn, std::this_thread::get_id());
    save.reset();
    EXPECT_EQ(readFile(path("log.txt")), expected);
    EXPECT_EQ(folderContents(), std::set<std::string>{"log.txt"});
    EXPECT_EQ(text.bytes(), "after Clear\r\n");
}

// A failure comes back as the system's code, and the old file stays as it was with nothing beside it.
TEST_F(LogSaverTest, ABackgroundSaveThatFailsLeavesTheOldFile) {
    writeFile(path("log.txt"), "old");
    const vextrel::LogText text("the new log, longer than a first short write\r\n");
    SaveCalls calls;
    calls.writev = failAfterSomeBytes;
    g_writeCalls = 0;
    HeldSave held;
    vextrel::BackgroundSave save(path("log.txt"), text, nullptr, held.whenDone(), calls, held.gate());
    held.reached.wait(false);
    EXPECT_EQ(folderContents().size(), 2u) << "the temporary file is open beside the old one";
    held.release.release();
    held.done.wait(false);
    EXPECT_FALSE(save.result());
    EXPECT_EQ(save.result().errorCode, ENOSPC);
    EXPECT_EQ(readFile(path("log.txt")), "old");
    EXPECT_EQ(folderContents(), std::set<std::string>{"log.txt"});
}
