#pragma once

#include "engine/text/EntryOrigin.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace vextrel {

// Messages of one sender that came one after the other, in that order: their texts and what the sender
// said of each beside its text. Valid during the call that hands it over only.
struct MessageBatch {
    std::span<const std::string_view> texts;
    // One per text (null for one that came bare), or empty: then every text has the fields of the
    // origin it comes with.
    std::span<const MessageFields *const> fields = {};

    std::size_t size() const { return texts.size(); }
    bool carriesFields() const { return !fields.empty(); }
};

// Where a receiving end puts the messages it takes in. Two ways in: whole messages, a batch of one
// sender's at a time; and a message too long to take in one go, which is opened, extended with its text
// in bounded slices over several turns of the loop, and closed. A text is what is to be shown: the
// receiving end has already cut it at its first zero byte, where its wire says a text ends. Nothing else
// is handed over while a message is open.
class MessageSink {
public:
    // Messages of one sender that came one after the other, in that order, each with `origin` and its own
    // fields: plain messages and those with fields travel together.
    virtual void takeMessages(const EntryOrigin& origin, const MessageBatch& messages) = 0;

    // A message of at most `length` bytes of text. False when the sink takes nothing of it (reception is
    // stopped): the message is done, and neither extendMessage() nor closeMessage() follows.
    virtual bool openMessage(const EntryOrigin& origin, std::size_t length) = 0;
    // The next bytes of the open message's text; valid during the call only.
    virtual void extendMessage(std::string_view text) = 0;
    virtual void closeMessage() = 0;

protected:
    ~MessageSink() = default;
};

} // namespace vextrel
