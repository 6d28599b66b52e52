#include "engine/log/LogDocument.h"
#include "tests/support/EngineFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

// Writes down what it hears, with its name, into a list shared by several observers.
class Recorder final : public LogDocument::Observer {
public:
    Recorder(std::string name, std::vector<std::string>& heard) : m_name(std::move(name)), m_heard(heard) {}
    void textAppended() override { m_heard.push_back(m_name + " appended"); }
    void textReplaced() override { m_heard.push_back(m_name + " replaced"); }
    void textCleared() override { m_heard.push_back(m_name + " cleared"); }

private:
    std::string m_name;
    std::vector<std::string>& m_heard;
};

// The view keeps a reference to the shown text for its whole life: a filter that begins or ends
// changes what that text holds, never which text it is, and observers hear of it in the order they
// were added (the view before the find bar).
TEST(LogDocumentTest, TheShownTextStaysOneObjectThroughFiltersAndObserversHearInOrder) {
    LogDocument document(kInitialText, unknownProcesses());
    const LogText *shown = &document.shownText();
    std::vector<std::string> heard;
    Recorder view("view", heard), bar("bar", heard);
    document.addObserver(view);
    document.addObserver(bar);

    document.entries().beginEntry(1);
    document.entries().append("1. PID: 1 keep");
    document.entries().beginEntry(2);
    document.entries().append("2. PID: 2 drop");
    ASSERT_TRUE(filterByPattern(document.entries(), EntryFilter::Pattern::OnlyMatching, "keep"));
    EXPECT_EQ(&document.shownText(), shown);
    EXPECT_EQ(document.shownText().bytes(), "1. PID: 1 keep\r\n");
    EXPECT_EQ(document.wholeText().bytes(),
              std::string(kInitialText) + "1. PID: 1 keep\r\n2. PID: 2 drop\r\n");

    document.entries().setFilter({});
    EXPECT_EQ(&document.shownText(), shown);
    EXPECT_EQ(document.shownText().bytes(), document.wholeText().bytes());

    document.removeObserver(bar);
    document.clear();
    EXPECT_TRUE(document.shownText().empty());
    // Each event reached the view, then the bar; the filter's start and end replaced the text; after the
    // bar was removed only the view heard the Clear.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "view cleared");
    heard.pop_back();
    ASSERT_EQ(heard.size() % 2, 0u);
    for (std::size_t i = 0; i < heard.size(); i += 2) {
        ASSERT_EQ(heard[i].rfind("view ", 0), 0u) << heard[i];
        EXPECT_EQ(heard[i + 1], "bar " + heard[i].substr(5));
    }
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "view replaced"), 2);
}

} // namespace
