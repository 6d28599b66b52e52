#include "engine/search/SearchWorker.h"

#include "engine/search/SearchJobs.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace vextrel;

namespace {

using test::kDeadline;

// A gate the worker waits at before each job, until the test opens it.
class Gate {
public:
    std::function<void()> function() {
        return [this] {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_open; });
        };
    }
    void open() {
        {
            const std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// What comes back from the worker, in the order it comes.
class Returns {
public:
    SearchWorker::Done done() {
        return [this](SearchWorker::Ticket ticket, std::unique_ptr<SearchWorker::Job> job) {
            {
                const std::lock_guard lock(m_mutex);
                m_returned.emplace_back(ticket, std::move(job));
            }
            m_changed.notify_all();
        };
    }
    // The jobs, once `count` have come back (none when they do not in time).
    std::vector<std::pair<SearchWorker::Ticket, std::unique_ptr<SearchWorker::Job>>> wait(std::size_t count) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kDeadline, [&] { return m_returned.size() >= count; }))
            return {};
        return std::move(m_returned);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<SearchWorker::Ticket, std::unique_ptr<SearchWorker::Job>>> m_returned;
};

struct NoteJob final : SearchWorker::Job {
    explicit NoteJob(std::function<void(SearchWorker::Context&)> work) : body(std::move(work)) {}
    void run(SearchWorker::Context& context) override {
        ran = true;
        body(context);
    }
    std::function<void(SearchWorker::Context&)> body;
    bool ran = false;
};

TEST(SearchWorker, JobsComeBackInOrderWithTheirTickets) {
    SearchWorker worker(2);
    Returns returns;
    std::vector<SearchWorker::Ticket> tickets;
    for (int i = 0; i < 3; ++i)
        tickets.push_back(
            worker.submit(std::make_unique<NoteJob>([](SearchWorker::Context&) {}), returns.done()));
    auto returned = returns.wait(3);
    ASSERT_EQ(returned.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(returned[i].first, tickets[i]);
        EXPECT_TRUE(static_cast<NoteJob&>(*returned[i].second).ran);
        EXPECT_TRUE(worker.take(tickets[i]));
        EXPECT_FALSE(worker.take(tickets[i])); // once
    }
    EXPECT_TRUE(worker.isIdle());
}

// A job cancelled while it waits its turn, while the gate holds it, or while it runs comes back, and
// its ticket says stale; one that had not begun never runs, and one that ran stops within its bound
// however long its search would take.
TEST(SearchWorker, ACancelledJobComesBackStaleFromAnywhere) {
    SearchWorker worker(1);
    Gate gate;
    worker.setGate(gate.function());
    Returns returns;
    std::promise<void> started;
    std::string hard;
    for (int i = 0; i < 20000; ++i)
        hard += "ab";
    auto search = std::make_shared<TextSearch>();
    ASSERT_TRUE(search->setPattern("(?:a|b)*c", {true, true}));
    const LogText text(hard + "\r\nc\r\n");
    // (a|b)*c backtracks over the whole line at every start of it: minutes of work in one line.
    const SearchWorker::Ticket running =
        worker.submit(std::make_unique<NoteJob>([&](SearchWorker::Context& c) {
                          started.set_value();
                          SearchControl control = c.control();
                          search->count(text, 0, text.size(), &control);
                      }),
                      returns.done());
    const SearchWorker::Ticket queued =
        worker.submit(std::make_unique<NoteJob>([](SearchWorker::Context&) {}), returns.done());
    const SearchWorker::Ticket current =
        worker.submit(std::make_unique<NoteJob>([](SearchWorker::Context&) {}), returns.done());
    worker.cancel(queued);
    gate.open();
    ASSERT_EQ(started.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(worker.isIdle());
    worker.cancel(running);
    auto returned = returns.wait(3);
    ASSERT_EQ(returned.size(), 3u);
    EXPECT_FALSE(worker.take(running));
    EXPECT_FALSE(worker.take(queued));
    EXPECT_FALSE(static_cast<NoteJob&>(*returned[1].second).ran);
    EXPECT_TRUE(worker.take(current));
}

LogText manyLines(std::size_t lines) {
    LogText text;
    for (std::size_t i = 0; i < lines; ++i)
        text.append("line " + std::to_string(i) + (i % 7 ? " filler слово" : " needle NEEDLE"));
    return text;
}

// The count in pieces over several threads is the count of one search, split where the current match is.
TEST(SearchWorker, CountsInPiecesOnAllThreadsAsOneSearchDoes) {
    const LogText text = manyLines(60000);
    SearchWorker worker(4);
    for (const auto& [pattern, options] : {std::pair{"needle", TextSearch::Options{false, false}},
                                           std::pair{"\\w+ \\d+1", TextSearch::Options{true, true}}}) {
        auto search = std::make_shared<TextSearch>();
        ASSERT_TRUE(search->setPattern(pattern, options));
        const std::size_t split = text.lineStart(41000) + 3;
        auto job = std::make_unique<CountJob>(
            search, text.snapshot(), std::vector<CountJob::Range>{{0, split, true}, {split, text.size()}});
        job->pieceBytes = 64 * 1024;
        Returns returns;
        const SearchWorker::Ticket ticket = worker.submit(std::move(job), returns.done());
        auto returned = returns.wait(1);
        ASSERT_EQ(returned.size(), 1u);
        EXPECT_EQ(worker.progress(ticket), text.size());
        ASSERT_TRUE(worker.take(ticket));
        const auto& counted = static_cast<const CountJob&>(*returned[0].second);
        EXPECT_TRUE(counted.completed);
        EXPECT_EQ(counted.before, search->count(text, 0, split));
        EXPECT_EQ(counted.after, search->count(text, split, text.size()));
        EXPECT_GT(counted.before, 1000u);
    }
}

// A far search in pieces on several threads finds what one search from `from` finds, going round
// either end as Find Next and Previous do.
TEST(SearchWorker, FindsTheNearestMatchInPiecesAndGoesRound) {
    const LogText text = manyLines(60000);
    auto search = std::make_shared<TextSearch>();
    ASSERT_TRUE(search->setPattern("^line 4\\d*7 needle", {false, true}));
    SearchWorker worker(3);
    for (const std::size_t from : {std::size_t{0}, text.lineStart(20000) + 2, text.size() / 2, text.size()}) {
        for (const bool backwards : {false, true}) {
            auto job = std::make_unique<FindJob>(search, text.snapshot(), from, backwards);
            job->pieceBytes = 32 * 1024;
            Returns returns;
            const SearchWorker::Ticket ticket = worker.submit(std::move(job), returns.done());
            auto returned = returns.wait(1);
            ASSERT_EQ(returned.size(), 1u);
            ASSERT_TRUE(worker.take(ticket));
            const auto& found = static_cast<const FindJob&>(*returned[0].second);
            std::optional<TextSearch::Match> expected =
                backwards ? search->findPrevious(text, from) : search->findNext(text, from);
            const bool wraps = !expected;
            if (wraps)
                expected = backwards ? search->findPrevious(text, text.size()) : search->findNext(text, 0);
            ASSERT_TRUE(expected);
            EXPECT_EQ(found.match, expected) << from << (backwards ? " backwards" : " forwards");
            EXPECT_EQ(found.wrapped, wraps) << from << (backwards ? " backwards" : " forwards");
            EXPECT_TRUE(found.completed);
        }
    }
}

} // namespace
