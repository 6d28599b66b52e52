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
#include <optional>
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
// A text too long to take in one go goes in over several steps (a message in progress): openMessage()
// composes only its head, and each extendMessage() adds the slice of text it is given to the view (or to
// the held line while paused), so no step copies the whole text and the window stays live between them.
// Messages accepted meanwhile wait behind it and go in, in order, once it is closed: the log's order
// stays the order in which messages were complete. A message in progress ends where it began: Stop and
// Pause flipped meanwhile apply from the next message on (a pause released meanwhile releases the held
// lines once it is in). Clear drops the message in progress, and those waiting, with the rest of the log;
// what comes for it afterwards goes nowhere.
class Intake {
public:
    using Clock = std::function<TimeOfDay()>;

    // `options` and `view` must outlive the intake. The clock is called only for lines that show the
    // time (or the time since the previous one); an empty clock means the system's local time
    // (localTimeOfDay).
    Intake(const Options& options, LogView& view, Clock clock, TimeFormat timeFormat = {});

    // One received message (the body of the copy-data handler).
    void accept(const LogMessage& message);
    // The same for a text the caller holds: nothing of it is copied but into the view.
    void accept(const LogView::EntryOrigin& origin, std::string_view text);
    // Messages of one sender that came one after the other, each as accept() would take it with
    // `origin` and its own fields: composed together and put into the view in one go when they go
    // straight in, with fields or without.
    void acceptRun(const LogView::EntryOrigin& origin, const MessageBatch& messages);
    // Opens a message in progress of at most `length` bytes of text: its head goes in. False when it is
    // dropped (reception is stopped); nothing is then in progress. A message still in progress is closed
    // first.
    bool openMessage(const LogView::EntryOrigin& origin, std::size_t length);
    // Adds text to the message in progress; nothing when none is (it was dropped, or cleared).
    void extendMessage(std::string_view text);
    // Ends the message in progress with what of it is in, then takes in those that waited behind it.
    void closeMessage();
    bool isMidMessage() const { return m_stream.active; }

    // Call after Act_Suspend has flipped. Releasing the pause moves every held entry into the view in
    // one batch, whether or not reception is stopped.
    void pauseChanged();
    // Call after Act_Stop has flipped. The flag alone decides; there is nothing to do.
    void stopChanged() {}
    bool isStopped() const { return m_options[Option::Stop]; }
    // Empties the view and the held entries and starts the numbering again. Options stay as they are.
    void clear();

    // Replaces the long time format, e.g. when the system's locale settings change.
    void setTimeFormat(TimeFormat timeFormat) { m_timeFormat = std::move(timeFormat); }
    const TimeFormat& timeFormat() const { return m_timeFormat; }

    std::int32_t MessageCount() const { return m_messageCount; }
    const std::vector<std::string>& HeldLines() const { return m_heldLines; }

private:
    // The head of the next line into m_head; false when reception is stopped.
    bool startMessage(const LogView::EntryOrigin& origin);
    // Message i of a batch with `origin`, as an origin of its own (m_messageOrigin, when its fields are
    // not the batch's).
    const LogView::EntryOrigin& originOf(const LogView::EntryOrigin& origin, const MessageBatch& messages,
                                         std::size_t i);
    // Microseconds from the time of the previous message whose time was read to `time`.
    std::int64_t sincePrevious(const TimeOfDay& time) const;
    void finishMessage();

    struct Stream {
        bool active = false;
        bool held = false;      // going into m_heldLines.back() rather than the view
        bool separator = false; // a separator follows when it is in
    };

    const Options& m_options;
    LogView& m_view;
    Clock m_clock;
    TimeFormat m_timeFormat;
    std::int32_t m_messageCount = 0;
    std::optional<TimeOfDay> m_previousTime; // of the last message whose head read a time
    std::string m_head;                      // reused for every line's head
    // A run of messages composed for the view: room reused from run to run, filled from the start.
    std::string m_run;
    std::vector<std::size_t> m_runStarts;
    std::vector<std::size_t> m_runLineEnds;
    LogView::EntryOrigin m_messageOrigin; // reused: its fields keep their texts' room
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
// rather than back into the receiver; a message in progress then ends with what of it is in, and the
// rest of it goes nowhere. Once the log's memory is full (LogMemory::acceptsMessages()) messages are
// dropped here and counted there.
class IntakeSink final : public MessageSink {
public:
    using Failed = std::function<void(const std::exception& error)>;

    IntakeSink(Intake& intake, Failed failed) : m_intake(intake), m_failed(std::move(failed)) {}

    // An exception drops what of the batch was not in yet.
    void takeMessages(const LogView::EntryOrigin& origin, const MessageBatch& messages) override;
    bool openMessage(const LogView::EntryOrigin& origin, std::size_t length) override;
    void extendMessage(std::string_view text) override;
    void closeMessage() override;

private:
    bool dropped(std::size_t messages, std::uint64_t bytes);
    void endAfterFailure();

    Intake& m_intake;
    Failed m_failed;
};

} // namespace vextrel
