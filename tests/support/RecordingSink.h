#pragma once

#include "engine/transport/LogMessage.h"
#include "engine/transport/MessageSink.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel::test {

// The sink of the receiving ends in tests and benchmarks: it keeps every message once it is whole, with
// its origin, and counts the calls that break the sink's rules, so a test can check that none did.
class RecordingSink final : public MessageSink {
public:
    void takeMessages(const EntryOrigin& origin, const MessageBatch& messages) override;
    bool openMessage(const EntryOrigin& origin, std::size_t length) override;
    void extendMessage(std::string_view text) override;
    void closeMessage() override;

    bool midMessage() const { return m_open.has_value(); }
    // What of the open message's text has come so far.
    std::size_t openBytes() const { return m_open ? m_open->text.size() : 0; }
    std::vector<std::string> texts() const;

    // Every message once it is whole, in that order.
    std::vector<LogMessage> received;
    // How many messages each takeMessages() call handed over.
    std::vector<std::size_t> batches;
    // Called with each message once it is whole, after it is kept; it may throw, or run the receiving
    // end again.
    std::function<void(const LogMessage&)> onMessage;
    // Calls against the rules: a message handed over while one is open, text or a close with none open.
    std::size_t brokenRules = 0;
    // Off: messages are counted, not kept (a benchmark's millions); batches and onMessage stay unused.
    bool keep = true;
    std::size_t messageCount = 0; // whole messages, kept or not

private:
    void keepMessage(LogMessage message);

    std::optional<LogMessage> m_open;
};

} // namespace vextrel::test
