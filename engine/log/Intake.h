#pragma once

#include "engine/log/Options.h"
#include "engine/log/TimeFormat.h"
#include "engine/text/LogView.h"
#include "engine/transport/LogMessage.h"
#include "engine/transport/MessageSink.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vextrel {

// What happens to each arriving message: dropped while stopped, otherwise counted, composed and put
// into the log view, or held back while paused until the pause ends. It also owns Clear.
// The option states are read live from the Options the window keeps up to date, at the moment each
// message or command is handled. Runs on one thread; nothing here locks.
//
// A long text goes in over several steps (a message in progress): only its head is composed at once,
// and each continueMessage() moves a bounded slice of the text into the view (or into the held line
// while paused), so no step copies the whole text and the window stays live between them. Messages
// accepted meanwhile wait behind it and go in, in order, once it is in: the log's order stays the
// order in which messages were complete. A message in progress ends where it began: Stop and Pause
// flipped meanwhile apply from the next message on (a pause released meanwhile releases the held lines
// once it is in). Clear drops the message in progress, and those waiting, with the rest of the log.
class Intake {
public:
    using Clock = std::function<TimeOfDay()>;

    // Bytes of text one step of a message in progress moves at most.
    static constexpr std::size_t kSliceBytes = 256 * 1024;

    // `options` and `view` must outlive the intake. The clock is called only for lines that show the
    // time; an empty clock means the system's local time (localTimeOfDay).
    Intake(const Options& options, LogView& view, Clock clock, TimeFormat timeFormat = {});

    // One received message (the body of the copy-data handler).
    void accept(const LogMessage& message);
    // The same for a text the caller holds: nothing of it is copied but into the view.
    void accept(const LogView::EntryOrigin& origin, std::string_view text);
    // Messages of one sender that came one after the other, each as accept() would take it: composed
    // together and put into the view in one go when they go straight in.
    void acceptRun(const LogView::EntryOrigin& origin, std::span<const std::string_view> texts);
    // A message whose text is in `pieces`, in order, ending early at its first zero byte. True when it
    // is done at once (dropped while stopped, or behind one in progress); otherwise it is in progress:
    // its head is in, and continueMessage() moves the text.
    bool acceptPieces(const LogView::EntryOrigin& origin, std::vector<std::string> pieces);
    // Moves up to `bytes` more of the message in progress; true when it is in (or there is none).
    bool continueMessage(std::size_t bytes = kSliceBytes);
    bool isMidMessage() const { return m_stream.active; }
    // Ends the message in progress with what of it is in, e.g. when moving the rest failed.
    void abandonMessage();

    // Call after Act_Suspend has flipped. Releasing the pause moves every held entry into the view in
    // one batch, whether or not reception is stopped.
    void pauseChanged();
    // Call after Act_Stop has flipped. The flag alone decides; there is nothing to do.
    void stopChanged() {}
    // Empties the view and the held entries and starts the numbering again. Options stay as they are.
    void clear();

    // Replaces the long time format, e.g. when the system's locale settings change.
    void setTimeFormat(TimeFormat timeFormat) { m_timeFormat = std::move(timeFormat); }
    const TimeFormat& timeFormat() const { return m_timeFormat; }

    std::int32_t MessageCount() const { return m_messageCount; }
    const std::vector<std::string>& HeldLines() const { return m_heldLines; }

private:
    // The head of the next line into m_head; false when reception is stopped.
    bool startMessage(std::uint32_t processId);
    void finishMessage();

    struct Stream {
        bool active = false;
        bool held = false;      // going into m_heldLines.back() rather than the view
        bool separator = false; // a separator follows when it is in
        std::vector<std::string> pieces;
        std::size_t piece = 0;
        std::size_t offset = 0;
    };

    const Options& m_options;
    LogView& m_view;
    Clock m_clock;
    TimeFormat m_timeFormat;
    std::int32_t m_messageCount = 0;
    std::string m_head; // reused for every line's head
    // A run of messages composed for the view: room reused from run to run, filled from the start.
    std::string m_run;
    std::vector<std::size_t> m_runStarts;
    std::vector<std::size_t> m_runLineEnds;
    std::vector<std::string> m_heldLines;
    std::vector<LogView::EntryStart> m_heldEntries; // where each held message's entry begins
    Stream m_stream;
    // Messages that came while one was in progress.
    struct Waiting {
        LogView::EntryOrigin origin;
        std::string text;
    };
    std::vector<Waiting> m_waiting;
};

// Hands what a receiving end takes in to an intake. An exception from the intake goes to `failed`
// rather than back into the receiver; a message in progress then ends with what of it is in.
class IntakeSink final : public MessageSink {
public:
    using Failed = std::function<void(const std::exception& error)>;

    IntakeSink(Intake& intake, Failed failed) : m_intake(intake), m_failed(std::move(failed)) {}

    void takeMessage(std::uint32_t processId, std::string_view text) override;
    // An exception drops what of the run was not in yet.
    void takeMessages(std::uint32_t processId, std::span<const std::string_view> texts) override;
    bool takeLongMessage(std::uint32_t processId, std::vector<std::string> pieces) override;
    bool continueMessage() override;

private:
    bool endAfterFailure();

    Intake& m_intake;
    Failed m_failed;
};

} // namespace vextrel
