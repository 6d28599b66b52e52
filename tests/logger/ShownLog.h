#pragma once

#include "engine/log/LogDocument.h"
#include "logger/LogTextView.h"

#include <string>
#include <string_view>
#include <vector>

// A log view over a document of its own, fed as the window feeds its view: appends and Clear go into
// the document's entries, and the view follows. For tests and benchmarks of the view alone.
namespace vextrel::test {

struct DocumentHolder {
    explicit DocumentHolder(std::string_view text) : document(text) {}
    LogDocument document;
};

// The document is a base, so it is made before the view that draws it and goes after it.
class ShownLog : private DocumentHolder, public LogTextView {
public:
    explicit ShownLog(std::string_view text = {})
        : DocumentHolder(text), LogTextView(document.shownText()), m_follows(document, *this) {}

    LogDocument& log() { return document; }
    void append(std::string_view entry) { document.entries().append(entry); }
    void appendBatch(const std::vector<std::string>& entries) { document.entries().appendBatch(entries); }
    void clear() { document.clear(); }

private:
    ViewFollowsDocument m_follows;
};

} // namespace vextrel::test
