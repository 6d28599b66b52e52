#include "tests/support/RecordingSink.h"

#include <utility>

namespace vextrel::test {

namespace {

LogMessage messageFrom(const EntryOrigin& origin, std::string text) {
    LogMessage message(origin.processId, std::move(text));
    message.severity = origin.severity;
    message.structuredData = origin.structuredData;
    message.fields = origin.fields;
    return message;
}

} // namespace

void RecordingSink::takeMessages(const EntryOrigin& origin, std::span<const std::string_view> texts) {
    if (m_open)
        ++brokenRules;
    if (!keep) {
        messageCount += texts.size();
        return;
    }
    batches.push_back(texts.size());
    for (const std::string_view text : texts)
        keepMessage(messageFrom(origin, std::string(text)));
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
