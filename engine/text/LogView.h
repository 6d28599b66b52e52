#pragma once

#include "engine/text/EntryOrigin.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vextrel {

// What the intake appends to and clears: the user's log view, or an in-memory stand-in.
// The engine never assumes what draws it.
class LogView {
public:
    virtual ~LogView() = default;

    // Puts the entry on a new line after the existing text (a line break is added first when the text
    // does not end with one, e.g. after the user typed on the last line) and ends it with CR LF.
    // An entry holding CR LF shows as several lines.
    virtual void append(std::string_view entry) = 0;

    // Appends the entries in order as one batch: a view may redraw once for all of them.
    virtual void appendBatch(const std::vector<std::string>& entries) {
        for (const std::string& entry : entries)
            append(entry);
    }

    // Empties the view completely.
    virtual void clear() = 0;

    // Appends the entry head + text as append() would, without joining the two first.
    virtual void appendParts(std::string_view head, std::string_view text) {
        std::string entry;
        entry.reserve(head.size() + text.size());
        entry.append(head).append(text);
        append(entry);
    }

    // An entry whose bytes come in several calls, for a text too long to take in one go: openEntry(head),
    // appendToEntry(bytes) any number of times, closeEntry(). The result is the entry append() would make
    // of all the bytes joined. Nothing else is appended while an entry is open; abandonEntry() forgets an
    // open entry without closing it (before a clear). A view that does not override these gets the
    // entry whole at closeEntry().
    virtual void openEntry(std::string_view head) { m_openEntry.assign(head); }
    virtual void appendToEntry(std::string_view bytes) { m_openEntry.append(bytes); }
    virtual void closeEntry() {
        append(m_openEntry);
        std::string().swap(m_openEntry);
    }
    virtual void abandonEntry() { std::string().swap(m_openEntry); }

    using EntryOrigin = vextrel::EntryOrigin;

    // Where an entry (what one message produced: its line and the separator after it) begins in a
    // batch: the index of its first string, and who sent it.
    struct EntryStart {
        std::size_t first = 0;
        EntryOrigin origin;
    };

    // The next append begins the entry of a message from this sender. A view that keeps track of
    // entries (to filter whole entries, to tell the sender of a line, to mark severe ones) overrides this.
    virtual void beginEntry(const EntryOrigin& origin) { static_cast<void>(origin); }

    // Entries of one sender composed one after the other in `bytes`. Entry i begins at starts[i] and
    // ends where the next one begins (or at the end): its line up to lineEnds[i], CR LF and, when
    // `separated`, the separator line and CR LF. Its origin is `origin` with fields[i] as its fields
    // (null: none), or with the origin's own when `fields` is empty. The result is that of
    // beginEntry(its origin), append(line) and append(separator) for each entry in turn; a view that can
    // take the bytes in one go overrides this.
    struct ComposedEntries {
        std::string_view bytes;
        std::span<const std::size_t> starts;
        std::span<const std::size_t> lineEnds;
        bool separated = false;
        std::span<const MessageFields *const> fields = {};
    };
    virtual void appendComposed(const EntryOrigin& origin, const ComposedEntries& entries) {
        constexpr std::size_t kLineBreakBytes = 2;
        EntryOrigin withFields;
        if (!entries.fields.empty())
            withFields = origin;
        for (std::size_t i = 0; i < entries.starts.size(); ++i) {
            const std::size_t start = entries.starts[i];
            const std::size_t lineEnd = entries.lineEnds[i];
            const std::size_t end =
                i + 1 < entries.starts.size() ? entries.starts[i + 1] : entries.bytes.size();
            if (!entries.fields.empty()) {
                if (entries.fields[i])
                    withFields.fields = *entries.fields[i];
                else
                    withFields.fields.reset();
            }
            beginEntry(entries.fields.empty() ? origin : withFields);
            append(entries.bytes.substr(start, lineEnd - start));
            if (entries.separated)
                append(entries.bytes.substr(lineEnd + kLineBreakBytes, end - lineEnd - 2 * kLineBreakBytes));
        }
    }

    // A batch of held strings whose entries begin where `starts` says.
    virtual void appendEntries(const std::vector<std::string>& strings,
                               const std::vector<EntryStart>& starts) {
        static_cast<void>(starts);
        appendBatch(strings);
    }

private:
    std::string m_openEntry; // the open entry of a view that takes entries only whole
};

} // namespace vextrel
