// The log beyond its memory budget: chunks in the spool file read back byte for byte, and every
// operation on the log works the same on either side of the boundary.

#include "engine/log/Intake.h"
#include "engine/log/LogDocument.h"
#include "engine/log/LogSaver.h"
#include "engine/memory/BlockPool.h"
#include "engine/memory/LogMemory.h"
#include "engine/search/TextSearch.h"
#include "tests/support/EngineFakes.h"
#include "tests/support/SpoolSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace vextrel;
using namespace vextrel::test;

namespace {

constexpr std::size_t kChunk = LogText::kChunkBytes;
constexpr std::size_t kRegionChunks = BlockPool::kBlocksPerRegion;

// Lines of 1 to 300 bytes (some with a CR before the LF), so that lines cross chunk boundaries.
std::string lines(std::size_t bytes, unsigned seed) {
    std::string text;
    text.reserve(bytes);
    unsigned state = seed;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        const std::size_t length = 1 + (state >> 16) % 300;
        for (std::size_t i = 0; i < length && text.size() < bytes; ++i)
            text.push_back(static_cast<char>('!' + (state + i * 7) % 90));
        if (text.size() < bytes && state % 5 == 0)
            text.push_back('\r');
        if (text.size() < bytes)
            text.push_back('\n');
    }
    return text;
}

bool spoolIsEmpty() {
    BlockPool::trimAll();
    const LogMemory::Status status = LogMemory::instance().status();
    return status.spooled == 0 && status.spoolBlocks == 0 && status.spoolSize == 0;
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + kDeadline;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Lines start and end where the model's do.
void expectLinesAsIn(const LogText& text, const std::string& model) {
    std::size_t start = 0;
    std::size_t line = 0;
    for (; line < text.lineCount(); ++line) {
        ASSERT_EQ(text.lineStart(line), start) << line;
        const std::size_t lf = model.find('\n', start);
        if (lf == std::string::npos) {
            EXPECT_EQ(text.lineBreakEnd(line), model.size());
            break;
        }
        EXPECT_EQ(text.lineBreakEnd(line), lf + 1) << line;
        start = lf + 1;
    }
    EXPECT_EQ(line + 1, text.lineCount());
}

} // namespace

// A text that runs past the budget, ending exactly at, before and after a chunk's end and a region's end,
// with the regions in memory used up at once or after one: every byte and line reads back as written,
// through copies, snapshots and edits in the spooled part.
TEST(Spool, TextBeyondTheBudgetReadsBackByteExactAtEveryBoundary) {
    if (!BlockAllocator<char>::kPooled)
        GTEST_SKIP() << "chunks come from operator new in this build";
    struct Case {
        std::size_t bytes;
        std::size_t regionsInMemory;
    };
    const std::vector<Case> cases = {
        {kChunk - 1, 0},
        {kChunk, 0},
        {kChunk + 1, 0},
        {kRegionChunks * kChunk - 1, 0},
        {kRegionChunks * kChunk, 0},
        {kRegionChunks * kChunk + 1, 1},
        {3 * kRegionChunks * kChunk, 1},
        {4 * kRegionChunks * kChunk + 17, 0},
        {9 * kRegionChunks * kChunk + 5, 2},
    };
    std::uint64_t mostSpooled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bytes << " bytes, " << c.regionsInMemory << " regions in memory");
        const SmallBudget budget(c.regionsInMemory);
        std::string model = lines(c.bytes, static_cast<unsigned>(c.bytes));
        LogText text;
        // In pieces of odd sizes, as messages come.
        for (std::size_t at = 0, piece = 1; at < model.size(); at += piece, piece = piece * 3 % 7001 + 1)
            text.appendRaw(std::string_view(model).substr(at, piece));
        mostSpooled = std::max(mostSpooled, LogMemory::instance().status().spooled);
        ASSERT_EQ(text.size(), model.size());
        EXPECT_TRUE(text.bytes() == model);
        std::string joined;
        for (const std::string_view span : text.spans())
            joined.append(span);
        EXPECT_TRUE(joined == model);
        expectLinesAsIn(text, model);

        // Copies and snapshots read the spooled chunks too; edits copy them on write, or change them in
        // place, in the spool.
        const LogText before = text.snapshot();
        const std::size_t middle = model.size() / 2;
        EXPECT_EQ(text.copy(middle, 3 * kChunk), model.substr(middle, 3 * kChunk));
        const LogText part = text.extract(middle / 3, kChunk + 9);
        EXPECT_EQ(part.bytes(), model.substr(middle / 3, kChunk + 9));
        text.insert(middle, "<edit>\r\n");
        model.insert(middle, "<edit>\r\n");
        const std::size_t from = model.size() - std::min(model.size(), kChunk + 100);
        text.erase(from, 150);
        model.erase(from, 150);
        text.replace(1, 2, "XY");
        model.replace(1, std::min<std::size_t>(2, model.size() - 1), "XY");
        EXPECT_TRUE(text.bytes() == model);
        expectLinesAsIn(text, model);
        EXPECT_EQ(before.size(), c.bytes);
        EXPECT_TRUE(before.bytes() == lines(c.bytes, static_cast<unsigned>(c.bytes)));
    }
    // The large cases did go to the spool.
    EXPECT_GE(mostSpooled, 6 * LogMemory::kRegionBytes);
    EXPECT_TRUE(waitUntil(spoolIsEmpty));
}

// A log of entries well past the budget: Save writes what arrived, find and count see every match, a
// filter shows the matching entries, edits land where they are made, and Clear gives the spool back.
TEST(Spool, EveryOperationWorksAcrossTheBoundary) {
    if (!BlockAllocator<char>::kPooled)
        GTEST_SKIP() << "chunks come from operator new in this build";
    const TempFolder folder;
    const SmallBudget budget(1);
    LogDocument document({}, unknownProcesses());
    std::string model;
    std::string matching;
    std::size_t needles = 0;
    for (unsigned i = 0; i < 60000; ++i) {
        std::string entry = std::to_string(i + 1) + ". PID: " + std::to_string(100 + i % 4) + " " +
                            lines(20 + i * 7919 % 180, i);
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
            entry.pop_back();
        if (i % 97 == 0) {
            entry += " needle";
            ++needles;
        }
        document.entries().beginEntry(LogView::EntryOrigin(100 + i % 4));
        document.entries().append(entry);
        // An entry's own line breaks are LF; the log ends each entry with CR LF.
        model += entry + "\r\n";
        if (i % 97 == 0)
            matching += entry + "\r\n";
    }
    ASSERT_GT(LogMemory::instance().status().spooled, 2 * LogMemory::kRegionBytes);
    ASSERT_TRUE(document.wholeText().bytes() == model);

    const std::vector<std::string_view> spans = document.wholeText().spans();
    ASSERT_TRUE(saveLog(folder.file("saved.log"), spans, nullptr));
    EXPECT_TRUE(readFile(folder.file("saved.log")) == model);

    TextSearch search;
    ASSERT_TRUE(search.setPattern("needle", {}));
    EXPECT_EQ(search.count(document.wholeText()), needles);
    const std::size_t last = model.rfind("needle");
    EXPECT_EQ(search.findPrevious(document.wholeText(), model.size())->start, last);
    EXPECT_EQ(search.findNext(document.wholeText(), last - 1)->start, last);

    ASSERT_TRUE(filterByPattern(document.entries(), EntryFilter::Pattern::OnlyMatching, "needle", 1 << 20));
    EXPECT_TRUE(document.shownText().bytes() == matching);
    document.entries().setFilter({});
    EXPECT_TRUE(document.shownText().bytes() == model);

    const std::size_t at = model.size() - 3 * kChunk;
    document.shownText().insert(at, "typed");
    model.insert(at, "typed");
    document.shownText().erase(kChunk - 2, 2 * kChunk);
    model.erase(kChunk - 2, 2 * kChunk);
    EXPECT_TRUE(document.shownText().bytes() == model);

    document.clear();
    EXPECT_TRUE(waitUntil(spoolIsEmpty));
}

// With the spool's disk full and the reserve in memory used up, messages are dropped and counted, the
// senders are not held up (the sink returns), and the log keeps every message taken before, in order,
// numbered without gaps. Clear gives the spool back and messages are taken again.
TEST(Spool, AFullDiskDropsMessagesCountedAndKeepsTheLog) {
    if (!BlockAllocator<char>::kPooled)
        GTEST_SKIP() << "chunks come from operator new in this build";
    const SmallBudget budget(0);
    const FileSizeLimit limit(4 * LogMemory::kRegionBytes);
    TextDisplay display{""};
    EntryLog log{display, unknownProcesses()};
    Options options;
    Intake intake{options, log, [] { return TimeOfDay{12, 0, 0}; }};
    int failures = 0;
    IntakeSink sink(intake, [&failures](const std::exception&) { ++failures; });
    const std::string text(1000, 'm');
    const std::string_view texts[] = {text};
    std::size_t sent = 0;
    // Enough to fill the spool, the reserve and what the pools held before, several times over.
    while (LogMemory::instance().status().droppedMessages < 100) {
        ASSERT_LT(sent, 1'000'000u);
        sink.takeMessages(LogView::EntryOrigin(7), MessageBatch{texts});
        ++sent;
    }
    const LogMemory::Status status = LogMemory::instance().status();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(status.spoolError, EFBIG);
    const auto kept = static_cast<std::size_t>(intake.MessageCount());
    EXPECT_EQ(kept + status.droppedMessages, sent);
    EXPECT_EQ(status.droppedBytes, status.droppedMessages * text.size());
    const LogText& whole = log.wholeText();
    ASSERT_EQ(whole.lineCount(), kept + 1);
    for (const std::size_t entry : {std::size_t{0}, kept / 2, kept - 1})
        EXPECT_TRUE(whole.line(entry) == std::to_string(entry + 1) + ". PID: 7 " + text) << entry;

    intake.clear();
    LogMemory::instance().resetDropped();
    ASSERT_TRUE(waitUntil([] { return LogMemory::instance().status().spooled == 0; }));
    EXPECT_TRUE(LogMemory::instance().acceptsMessages());
    sink.takeMessages(LogView::EntryOrigin(7), MessageBatch{texts});
    EXPECT_TRUE(whole.line(0) == "1. PID: 7 " + text);
    EXPECT_EQ(LogMemory::instance().status().droppedMessages, 0u);
}
