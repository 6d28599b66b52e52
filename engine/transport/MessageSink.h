#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

// Where a receiving end puts the messages it takes in, one at a time.
class MessageSink {
public:
    // A message whose text the receiver holds in one piece, already cut at its first zero byte; `text` is
    // valid during the call only.
    virtual void takeMessage(std::uint32_t processId, std::string_view text) = 0;
    // Messages of one sender that came one after the other, each as takeMessage() would take it: a sink
    // that can take them in one go (compose them together, show them once) overrides this.
    virtual void takeMessages(std::uint32_t processId, std::span<const std::string_view> texts) {
        for (const std::string_view text : texts)
            takeMessage(processId, text);
    }
    // A message whose text arrived in pieces, in order, not yet cut at a zero byte; the sink takes them
    // over. True when the message is handled; false when the sink goes on with it in steps of
    // continueMessage(), and the receiver hands it nothing else until one of them returns true.
    virtual bool takeLongMessage(std::uint32_t processId, std::vector<std::string> pieces) = 0;
    // One bounded step of the message in progress; true when it is handled.
    virtual bool continueMessage() = 0;

protected:
    ~MessageSink() = default;
};

} // namespace vextrel
