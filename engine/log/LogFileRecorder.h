#pragma once

#include "engine/log/LogDocument.h"
#include "engine/log/LogFileWriter.h"

#include <cstddef>
#include <functional>

namespace vextrel {

// Hands what enters the log to a LogFileWriter: every byte appended to the whole text (held lines once
// the pause ends, entries that a filter keeps out of sight), so that the file holds what Save would
// write; the user's own edits are not written. A hand-over costs a snapshot of the chunks appended to,
// so it is not made for each message: the recorder asks for one (`wantHandOver`, which the window
// answers by calling handOver() a little later), and makes one at once before an edit is lost in the
// text.
//
// Clear and opening a file replace the text behind the recorder's back: call handOver() before them.
// After a Clear the recorder goes on from the new text's start, after opening a file from its end
// (skipToEnd()): the opened text is in a file already.
class LogFileRecorder final : public LogDocument::Observer {
public:
    // Writes from byte `from` of the whole text on: 0 for the log as it is, its size for what comes next.
    LogFileRecorder(LogDocument& document, LogFileWriter& writer, std::size_t from,
                    std::function<void()> wantHandOver = {});
    ~LogFileRecorder();
    LogFileRecorder(const LogFileRecorder&) = delete;
    LogFileRecorder& operator=(const LogFileRecorder&) = delete;

    // Hands over what was appended since the last hand-over, and drops what the writer has written.
    void handOver();
    // Goes on from the text's end, handing over nothing of what it holds now.
    void skipToEnd();

    // Past this many bytes not handed over, a hand-over is made at once: a flood is written in steady
    // pieces rather than in a few big ones.
    static constexpr std::size_t kPromptBytes = std::size_t{4} << 20;

    void textAppended() override { want(); }
    void entryAdded() override { want(); }
    void textEdited() override;
    void textCleared() override { m_from = 0; }

private:
    void want();
    void hand(std::size_t from, std::size_t to);

    LogDocument& m_document;
    LogFileWriter& m_writer;
    std::function<void()> m_wantHandOver;
    std::size_t m_from; // the whole text's bytes before this are handed over (or not to be written)
};

} // namespace vextrel
