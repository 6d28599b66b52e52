#pragma once

#include "engine/search/TextSearch.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vextrel {

// Where searches that grow with the log run, so that counting the matches, a far Find Next, building a
// filter or highlighting a line that takes long never hold up the window: one thread takes the jobs in
// the order they come, and may spread one over helper threads (ranges of the log) while it runs.
//
// Every job has a ticket and a cancel token of its own. Cancelling sets the token, which the job's
// searches look at every few milliseconds (SearchControl), and makes its result stale: whatever comes
// back under a cancelled ticket is dropped by take(), in this one place. A job goes back to its owner
// when it is done, cancelled or not, through the callback given with it, on the worker's thread: the
// owner then drops it on its own thread (a snapshot of the log must be dropped where the log lives).
class SearchWorker {
public:
    using Ticket = std::uint64_t;

    class Context;
    class Job {
    public:
        virtual ~Job() = default;
        virtual void run(Context& context) = 0;
    };
    using Done = std::function<void(Ticket, std::unique_ptr<Job>)>;

    // What a running job is given.
    class Context {
    public:
        bool cancelled() const { return m_cancel.load(std::memory_order_relaxed); }
        // A bound for a search on the calling thread, stopped by the job's cancel token.
        SearchControl control() const { return SearchControl(&m_cancel); }
        // Calls body(i) for every i in [0, count) on this thread and the helpers, and returns once all
        // are done; once the job is cancelled no further i is begun.
        void parallel(std::size_t count, const std::function<void(std::size_t)>& body);
        std::size_t threads() const;
        // Bytes gone through, which the owner reads with progress().
        void addProgress(std::size_t bytes) { m_progress.fetch_add(bytes, std::memory_order_relaxed); }

    private:
        friend class SearchWorker;
        Context(SearchWorker& worker, std::atomic<bool>& cancel, std::atomic<std::size_t>& progress)
            : m_worker(worker), m_cancel(cancel), m_progress(progress) {}

        SearchWorker& m_worker;
        std::atomic<bool>& m_cancel;
        std::atomic<std::size_t>& m_progress;
    };

    // Threads in all, the worker's own included.
    explicit SearchWorker(std::size_t threads = defaultThreads());
    // Cancels every job and waits for the threads; jobs not begun are dropped here.
    ~SearchWorker();
    SearchWorker(const SearchWorker&) = delete;
    SearchWorker& operator=(const SearchWorker&) = delete;

    Ticket submit(std::unique_ptr<Job> job, Done done);
    void cancel(Ticket ticket);
    // True, once, for the ticket of a job that ran to its end uncancelled: its result is current. Any
    // other ticket is forgotten and false.
    bool take(Ticket ticket);
    // Bytes the job has gone through so far.
    std::size_t progress(Ticket ticket) const;
    // Nothing waiting or running, cancelled jobs included.
    bool isIdle() const;
    // Called on the worker's thread before each job; tests hold the worker there.
    void setGate(std::function<void()> gate);
    std::size_t threads() const { return m_helpers.size() + 1; }

    // One thread on a machine of one or two cores (the window and the senders need the other); else one
    // fewer than the cores, at most four, past which a search waits for memory, not for cores.
    static std::size_t defaultThreads();

private:
    struct Entry {
        std::atomic<bool> cancel{false};
        std::atomic<std::size_t> progress{0};
        bool finished = false;
    };
    struct Queued {
        Ticket ticket;
        std::shared_ptr<Entry> entry;
        std::unique_ptr<Job> job;
        Done done;
    };
    // One call of parallel(), shared by the threads that take part.
    struct Batch {
        std::size_t count = 0;
        const std::function<void(std::size_t)> *body = nullptr;
        const std::atomic<bool> *cancel = nullptr;
        std::atomic<std::size_t> next{0};
        std::size_t running = 0; // helpers still in it, under m_mutex
    };

    void runJobs();
    void help();
    static void takePart(Batch& batch);
    void runParallel(std::size_t count, const std::function<void(std::size_t)>& body,
                     const std::atomic<bool>& cancel);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;        // the worker: a job, or the end
    std::condition_variable m_helpersWake; // the helpers: a batch, or the end
    std::condition_variable m_batchDone;
    std::deque<Queued> m_queue;
    std::unordered_map<Ticket, std::shared_ptr<Entry>> m_entries;
    Ticket m_nextTicket = 1;
    bool m_running = false;
    bool m_stopping = false;
    std::function<void()> m_gate;
    std::shared_ptr<Batch> m_batch;
    std::uint64_t m_batchSerial = 0;
    std::thread m_thread;
    std::vector<std::thread> m_helpers;
};

} // namespace vextrel
