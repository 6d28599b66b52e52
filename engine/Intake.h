#pragma once

#include "engine/LogMessage.h"
#include "engine/LogView.h"
#include "engine/Options.h"
#include "engine/TimeFormat.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vextrel {

// What happens to each arriving message: dropped while stopped, otherwise counted, composed and put
// into the log view, or held back while paused until the pause ends. It also owns Clear.
// The option states are read live from the Options the window keeps up to date, at the moment each
// message or command is handled. Runs on one thread; nothing here locks.
class Intake {
public:
    using Clock = std::function<TimeOfDay()>;

    // `options` and `view` must outlive the intake. The clock is called only for lines that show the
    // time; an empty clock means the system's local time (localTimeOfDay).
    Intake(const Options& options, LogView& view, Clock clock, TimeFormat timeFormat = {});

    // One received message (the body of the copy-data handler).
    void accept(const LogMessage& message);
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
    const Options& m_options;
    LogView& m_view;
    Clock m_clock;
    TimeFormat m_timeFormat;
    std::int32_t m_messageCount = 0;
    std::vector<std::string> m_heldLines;
    std::vector<LogView::EntryStart> m_heldEntries; // where each held message's entry begins
};

} // namespace vextrel
