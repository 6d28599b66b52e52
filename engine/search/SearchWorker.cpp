/*
 * Runs search jobs one at a time, in ticket order, on a single thread that can share a job's work
 * with helper threads. submit() queues a job with an entry holding its cancel token and progress;
 * runJobs() runs it, marks the entry finished and hands the job to its callback, after which
 * take() tells the owner whether the result counts. Within a job, runParallel() publishes a batch
 * whose indices the worker and the helpers claim until none are left. One mutex guards the queue,
 * the entries and the current batch, and is not held while jobs, gates or callbacks run.
 */
#include "engine/search/SearchWorker.h"

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

namespace vextrel {

namespace {
// Below the window's threads: a search gives way to painting and to the senders.
void lowerPriority() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}
} // namespace

void SearchWorker::Context::parallel(std::size_t count, const std::function<void(std::size_t)>& body) {
    m_worker.runParallel(count, body, m_cancel);
}

std::size_t SearchWorker::Context::threads() const {
    return m_worker.threads();
}

std::size_t SearchWorker::defaultThreads() {
    const std::size_t cores = std::thread::hardware_concurrency();
    // An unknown core count is reported as 0 and gives one thread; 4 cores give 3, and 8 give 4.
    return cores <= 2 ? 1 : std::min<std::size_t>(4, cores - 1);
}

SearchWorker::SearchWorker(std::size_t threads) {
    // Counting starts at 1 because the job thread is one of `threads`. That thread is started
    // last, so the helper list, which runParallel() reads without the lock, no longer changes.
    for (std::size_t i = 1; i < std::max<std::size_t>(1, threads); ++i)
        m_helpers.emplace_back([this] { help(); });
    m_thread = std::thread([this] { runJobs(); });
}

SearchWorker::~SearchWorker() {
    std::deque<Queued> dropped;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (auto& [ticket, entry] : m_entries)
            entry->cancel = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    m_helpersWake.notify_all();
    m_thread.join();
    for (std::thread& helper : m_helpers)
        helper.join();
}

SearchWorker::Ticket SearchWorker::submit(std::unique_ptr<Job> job, Done done) {
    Ticket ticket = 0;
    {
        const std::lock_guard lock(m_mutex);
        ticket = m_nextTicket++;
        // Shared by the map and the queue: take() may erase the ticket while the job still uses
        // its token and progress.
        auto entry = std::make_shared<Entry>();
        m_entries.emplace(ticket, entry);
        m_queue.push_back({ticket, std::move(entry), std::move(job), std::move(done)});
    }
    m_wake.notify_one();
    return ticket;
}

void SearchWorker::cancel(Ticket ticket) {
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_entries.find(ticket); found != m_entries.end())
        found->second->cancel = true;
}

bool SearchWorker::take(Ticket ticket) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(ticket);
    if (found == m_entries.end())
        return false;
    // Taking a ticket before its job has finished also forgets it and gives false, but does not
    // cancel the job.
    const bool current = found->second->finished && !found->second->cancel;
    m_entries.erase(found);
    return current;
}

std::size_t SearchWorker::progress(Ticket ticket) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(ticket);
    return found == m_entries.end() ? 0 : found->second->progress.load(std::memory_order_relaxed);
}

bool SearchWorker::isIdle() const {
    const std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_running;
}

void SearchWorker::setGate(std::function<void()> gate) {
    const std::lock_guard lock(m_mutex);
    m_gate = std::move(gate);
}

void SearchWorker::runJobs() {
    lowerPriority();
    for (;;) {
        Queued next;
        std::function<void()> gate;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
            m_running = true;
            gate = m_gate;
        }
        if (gate)
            gate();
        // A job cancelled before its turn is not begun; it still goes back to its owner.
        if (!next.entry->cancel) {
            Context context(*this, next.entry->cancel, next.entry->progress);
            next.job->run(context);
        }
        {
            const std::lock_guard lock(m_mutex);
            // Set before the callback, so that a take() made from there on finds the job finished.
            next.entry->finished = true;
            m_running = false;
        }
        if (next.done)
            next.done(next.ticket, std::move(next.job));
    }
}

void SearchWorker::takePart(Batch& batch) {
    // fetch_add gives each index to one thread; a claim at or past count ends that thread's part.
    for (std::size_t i = batch.next.fetch_add(1); i < batch.count; i = batch.next.fetch_add(1)) {
        if (batch.cancel->load(std::memory_order_relaxed))
            return;
        (*batch.body)(i);
    }
}

void SearchWorker::help() {
    lowerPriority();
    std::uint64_t seen = 0;
    for (;;) {
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock lock(m_mutex);
            // The serial keeps a helper that has run out of indices from joining the same batch
            // again while it is still published.
            m_helpersWake.wait(lock, [&] { return m_stopping || (m_batch && m_batchSerial != seen); });
            if (m_stopping)
                return;
            batch = m_batch;
            seen = m_batchSerial;
            // Counted under the lock that m_batch was read under, so runParallel() cannot miss a
            // helper that has joined.
            ++batch->running;
        }
        takePart(*batch);
        const std::lock_guard lock(m_mutex);
        if (--batch->running == 0)
            m_batchDone.notify_all();
    }
}

void SearchWorker::runParallel(std::size_t count, const std::function<void(std::size_t)>& body,
                               const std::atomic<bool>& cancel) {
    auto batch = std::make_shared<Batch>();
    batch->count = count;
    batch->body = &body;
    batch->cancel = &cancel;
    if (!m_helpers.empty() && count > 1) {
        {
            const std::lock_guard lock(m_mutex);
            m_batch = batch;
            ++m_batchSerial;
        }
        m_helpersWake.notify_all();
    }
    takePart(*batch);
    std::unique_lock lock(m_mutex);
    // Withdrawn before the wait, so no helper can join afterwards. Those already in may still be
    // calling body, which belongs to the caller and must outlive them.
    if (m_batch == batch)
        m_batch.reset();
    m_batchDone.wait(lock, [&] { return batch->running == 0; });
}

} // namespace vextrel
