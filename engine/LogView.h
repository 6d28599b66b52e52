#pragma once

#include <string_view>
#include <vector>
#include <string>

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
};

} // namespace vextrel
