#pragma once

#include "engine/text/LogText.h"

#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

struct iovec;

namespace vextrel {

// Default extension of each file type of the save dialog. The dialog counts its types from 1, so the
// filter index i uses ExtensionTable[i - 1].
inline constexpr std::array<std::string_view, 3> ExtensionTable{".txt", ".log", ""};

// The file name to save under: a name without an extension gets the ExtensionTable entry of the dialog's
// filter index. The extension is everything from the last "." to the end, provided that dot comes after the
// last "/" (a dot in a folder name does not count). So "log." has the extension "." and a hidden name such
// as "/tmp/.log" has ".log"; neither gets anything appended. An index outside 1..3 appends nothing.
std::string withDefaultExtension(std::string_view fileName, int filterIndex);

// Whether saving under this name would replace something the user should be asked about: an existing
// file, or whatever a symbolic link of that name points to. A folder does not count (saving then fails).
bool fileExists(const std::string& path);

// The outcome of a save. The window turns a failure's code into words for the user.
struct SaveResult {
    bool ok = true;
    int errorCode = 0; // errno of the call that failed; 0 when the system gave none

    explicit operator bool() const { return ok; }
    static SaveResult success() { return {}; }
    static SaveResult failure(int code) { return {false, code}; }
};

// The system calls a save makes after it has opened its file. Tests replace one of them to make a save
// fail at that point; an empty entry means the system's own call.
struct SaveCalls {
    ssize_t (*writev)(int fd, const iovec *parts, int count) = nullptr;
    int (*fsync)(int fd) = nullptr;
    int (*close)(int fd) = nullptr;
    int (*rename)(const char *from, const char *to) = nullptr;
};

// Writes the log to `path`: the view's bytes exactly as given, then, when `heldLines` is passed (the
// window passes them only while reception is paused), each held entry followed by CR LF. Nothing is
// converted, added or left out; an empty view and no held lines give an empty file.
//
// A regular file (new or replaced) is written to a temporary file in the same folder, flushed to disk and
// renamed over the target only when all of it is written, so a failed save leaves the old file as it was.
// A replaced file keeps its permissions and, where the system allows, its owner; a new file gets 0666 less
// the umask. A symbolic link is followed and the file it points to is written; the link stays. Anything
// else that exists under the name (a device, a FIFO) is written to directly.
//
// Any failed call, a short write included, makes the save fail with that call's errno.
//
// `beforeWriting`, when given, is called once the file to be written is open (a regular file's temporary
// file exists), before its first byte; tests hold a save there.
SaveResult saveLog(const std::string& path, std::string_view viewText,
                   const std::vector<std::string> *heldLines, const SaveCalls& calls = {},
                   const std::function<void()>& beforeWriting = {});
// The same for a view whose bytes are held in pieces (LogText::spans()): they are written in order with
// writev, never gathered into one buffer first.
SaveResult saveLog(const std::string& path, std::span<const std::string_view> viewText,
                   const std::vector<std::string> *heldLines, const SaveCalls& calls = {},
                   const std::function<void()>& beforeWriting = {});

// A save on a thread of its own, so that the thread that owns the log goes on receiving and drawing while
// a big log is written. It writes a snapshot taken when it is made: what is appended, edited or cleared
// afterwards does not reach the file.
class BackgroundSave {
public:
    // Made, and destroyed, on the thread that owns `text` and `heldLines`: the snapshot shares the text's
    // chunks, whose sharing only that thread may change. The held lines are copied. `done` is called on
    // the saving thread once result() is in; the caller takes it from there to its own thread.
    BackgroundSave(std::string path, const LogText& text, const std::vector<std::string> *heldLines,
                   std::function<void()> done, SaveCalls calls = {},
                   std::function<void()> beforeWriting = {});
    // Waits until the file is written (or the save has failed): a save once started is finished.
    ~BackgroundSave();
    BackgroundSave(const BackgroundSave&) = delete;
    BackgroundSave& operator=(const BackgroundSave&) = delete;

    bool finished() const { return m_finished.load(std::memory_order_acquire); }
    // Only once finished().
    SaveResult result() const { return m_result; }

private:
    void run();

    std::string m_path;
    LogText m_text;
    std::vector<std::string> m_heldLines;
    bool m_withHeldLines;
    std::function<void()> m_done;
    SaveCalls m_calls;
    std::function<void()> m_beforeWriting;
    SaveResult m_result;
    std::atomic<bool> m_finished{false};
    std::thread m_thread; // last: starts when everything it reads is in place
};

} // namespace vextrel
