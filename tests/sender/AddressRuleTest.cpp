/*
 * Calls vexlink_socket_path_in() on throwaway folders and checks both the error it returns and the
 * path it writes. SetUp() makes a private runtime folder but only names the fallback folder, so
 * each test decides whether that exists and in what state.
 */
#include "sender/VexLinkAddress.h"
#include "sender/VexLinkWire.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vextrel::test;

namespace {

constexpr int kCreate = 1; // make the fallback folder, as the logger does

// The address rule with its inputs spelled out: a runtime folder, the base of the fallback folder and
// the user id, so no real folder of this machine is touched.
class AddressRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(base.path().empty());
        runtime = base.path() + "/run";
        fallback = base.path() + "/" VEXLINK_FALLBACK_PREFIX + std::to_string(uid);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }

    // The buffer is emptied first, so a path left by an earlier call cannot pass for a new result.
    int resolve(const char *runtimeDir, int create = 0, uid_t asUser = ::geteuid()) {
        out[0] = '\0';
        return vexlink_socket_path_in(out, sizeof out, runtimeDir, base.path().c_str(), asUser, create);
    }

    TempFolder base;
    uid_t uid = ::geteuid();
    std::string runtime;
    std::string fallback;
    // As large as the path in a real socket address, so the length limit under test is the real
    // one.
    char out[sizeof(sockaddr_un::sun_path)];
};

TEST_F(AddressRuleTest, RuntimeFolderIsUsedOnlyWhenAbsoluteOwnedAndPrivate) {
    // With a usable fallback in place, a refused runtime folder shows as the other path and not as
    // an error.
    ASSERT_EQ(::mkdir(fallback.c_str(), 0700), 0);
    const std::string inRuntime = runtime + "/" VEXLINK_SOCKET_NAME;
    const std::string inFallback = fallback + "/" VEXLINK_SOCKET_NAME;
    const std::string openFolder = base.path() + "/open";
    ASSERT_EQ(::mkdir(openFolder.c_str(), 0700), 0);
    // mkdir() is subject to the umask and chmod() is not, so the group bits are sure to be set.
    ASSERT_EQ(::chmod(openFolder.c_str(), 0750), 0);
    const std::string link = base.path() + "/link";
    // The target is the folder that the first case accepts, so only the link itself can be the
    // reason for refusal.
    ASSERT_EQ(::symlink(runtime.c_str(), link.c_str()), 0);

    struct Case {
        const char *name;
        const char *runtimeDir;
        uid_t user;
        std::string expected;
    };
    const Case cases[] = {
        {"private runtime folder", runtime.c_str(), uid, inRuntime},
        {"unset", nullptr, uid, inFallback},
        {"empty", "", uid, inFallback},
        {"relative path", "run", uid, inFallback},
        {"open to group", openFolder.c_str(), uid, inFallback},
        {"missing folder", "/nonexistent/vextrel", uid, inFallback},
        {"symbolic link", link.c_str(), uid, inFallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve(c.runtimeDir, 0, c.user), 0);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST_F(AddressRuleTest, FallbackFolderIsCreatedOnlyWhenAskedAndPrivate) {
    EXPECT_EQ(resolve(nullptr), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(fallback));

    ASSERT_EQ(resolve(nullptr, kCreate), 0);
    EXPECT_EQ(std::string(out), fallback + "/" VEXLINK_SOCKET_NAME);
    struct stat st {};
    // lstat() does not follow links, so this proves a real folder.
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AddressRuleTest, FallbackFolderThatIsNotPrivatelyOursIsRefused) {
    using Prepare = std::function<void(const std::string& folder)>;
    const Prepare privateFolder = [](const std::string& folder) { ::mkdir(folder.c_str(), 0700); };
    // Under a umask of 022, mkdir() with 0770 would give 0750; chmod() sets the exact mode.
    const auto withMode = [](mode_t mode) {
        return Prepare([mode](const std::string& folder) {
            ::mkdir(folder.c_str(), 0700);
            ::chmod(folder.c_str(), mode);
        });
    };
    struct Case {
        const char *name;
        Prepare prepare;
        uid_t user;
        int error;
    };
    // EPERM stands for a folder with the wrong owner or mode, ENOTDIR for something that is not a
    // folder itself, even a link to a good one.
    const Case cases[] = {
        {"open to others", withMode(0705), uid, EPERM},
        {"open to group", withMode(0770), uid, EPERM},
        {"someone else's (ours, asked for by another user)", privateFolder, uid + 1, EPERM},
        {"symbolic link to a private folder",
         [&](const std::string& folder) { ::symlink(runtime.c_str(), folder.c_str()); }, uid, ENOTDIR},
        {"a plain file", [](const std::string& folder) { std::ofstream(folder) << "x"; }, uid, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from the case's user: for uid + 1 the rule looks at another name, where this
        // process has made the folder.
        const std::string folder = base.path() + "/" VEXLINK_FALLBACK_PREFIX + std::to_string(c.user);
        // Most cases share one path, so the previous one's leftovers must go. A link is removed
        // without touching its target.
        std::filesystem::remove_all(folder);
        c.prepare(folder);
        EXPECT_EQ(resolve(nullptr, kCreate, c.user), c.error);
        EXPECT_EQ(std::string(out), folder) << "names the refused folder";
    }
}

TEST_F(AddressRuleTest, PathTooLongForASocketAddressIsRefused) {
    // On Linux the address holds 108 bytes. The 100 letters leave 8 for the rest of the path and
    // its final zero, which is too few.
    const std::string deep = runtime + "/" + std::string(100, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    EXPECT_EQ(resolve(deep.c_str()), ENOENT); // falls back, and the fallback folder does not exist
    // Here the long folder is the base of the fallback, so nothing shorter is left to turn to and
    // the length itself is reported.
    EXPECT_EQ(vexlink_socket_path_in(out, sizeof out, nullptr, deep.c_str(), uid, kCreate), ENAMETOOLONG);
}

} // namespace
