#include "tests/support/RecordingSink.h"

#include <utility>

namespace vextrel::test {

namespace {

// The message with `origin`, and `fields` instead of the origin's own when given.
LogMessage messageFrom(const EntryOrigin& origin, std::string text,
                       const MessageFields *const *fields = nullptr) {
    LogMessage message(origin.processId, std::move(text));
    message.severity = origin.severity;
    message.structuredData = origin.structuredData;
    const MessageFields *carried = fields ? *fields : origin.fields ? &*origin.fields : nullptr;
    if (carried)
        message.fields.emplace(*carried);
    return message;
}

} // namespace

void RecordingSink::takeMessages(const EntryOrigin& origin, const MessageBatch& messages) {
    if (m_open)
        ++brokenRules;
    if (!keep) {
        messageCount += messages.size();
        return;
    }
    batches.push_back(messages.size());
    // Copied first: the handler of one message may run the receiving end, which reuses the batch's room.
    std::vector<LogMessage> taken;
    taken.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        taken.push_back(messageFrom(origin, std::string(messages.texts[i]),
                                    messages.carriesFields() ? &messages.fields[i] : nullptr));
    for (LogMessage& message : taken)
        keepMessage(std::move(message));
}

bool RecordingSink::openMessage(const EntryOrigin& origin, std::size_t length) {
    if (m_open)
        ++brokenRules;
    m_open = messageFrom(origin, {});
    m_open->text.reserve(length);
    return true;
}

void RecordingSink::extendMessage(std::string_view text) {
    if (!m_open) {
        ++brokenRules;
        return;
    }
    m_open->text.append(text);
}

void RecordingSink::closeMessage() {
    if (!m_open) {
        ++brokenRules;
        return;
    }
    LogMessage message = std::move(*m_open);
    m_open.reset();
    if (keep)
        keepMessage(std::move(message));
    else
        ++messageCount;
}

// The handler may run the receiving end, which keeps more messages meanwhile: it gets its own copy.
void RecordingSink::keepMessage(LogMessage message) {
    ++messageCount;
    received.push_back(message);
    if (onMessage)
        onMessage(message);
}

std::vector<std::string> RecordingSink::texts() const {
    std::vector<std::string> out;
    out.reserve(received.size());
    for (const LogMessage& message : received)
        out.push_back(message.text);
    return out;
}

} // namespace vextrel::test
