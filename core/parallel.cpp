#include "core/parallel.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace spot {
namespace {

// More threads than this are never started, whatever a caller asks.
constexpr int32_t most_threads = 256;

struct job {
    const std::function<void(int64_t, int32_t)>* task = nullptr;
    int64_t tasks = 0;
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // the first one, under the pool's lock
    int32_t helpers_wanted = 0;  // workers still welcome
    int32_t helpers_joined = 0;  // workers that took part (worker numbers 1..)
    int32_t helpers_running = 0;
};

class thread_pool {
public:
    ~thread_pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t->join();
    }

    // Whether this process is a fork of the one that made the pool.
    bool forked() const { return getpid() != owner_; }

    void run(job& j, int32_t helpers) {
        if (helpers > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Where no more threads can be started (an address-space limit,
            // a thread limit), the job runs on those there are.
            try {
                while (static_cast<int32_t>(workers_.size()) < helpers)
                    workers_.push_back(std::make_unique<std::thread>([this] { work(); }));
            } catch (const std::exception&) {
                helpers = static_cast<int32_t>(workers_.size());
            }
            j.helpers_wanted = helpers;
            if (helpers > 0) queue_.push_back(&j);
        }
        if (helpers > 0) wake_.notify_all();
        take_part(j, 0);
        if (helpers > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Workers that have not come yet are no longer needed.
            if (j.helpers_wanted > 0) queue_.erase(std::find(queue_.begin(), queue_.end(), &j));
            j.helpers_wanted = 0;
            // A worker still starting may hold the allocator's locks; a fork
            // made after this call returns would leave them held in the child.
            finished_.wait(lock, [&] {
                return j.helpers_running == 0 &&
                       started_ == static_cast<int32_t>(workers_.size());
            });
        }
        if (j.error) std::rethrow_exception(j.error);
    }

private:
    void take_part(job& j, int32_t worker) {
        for (;;) {
            const int64_t i = j.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= j.tasks || j.failed.load(std::memory_order_relaxed)) return;
            try {
                (*j.task)(i, worker);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!j.error) j.error = std::current_exception();
                j.failed = true;
            }
        }
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        finished_.notify_all();
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job& j = *queue_.front();
            if (--j.helpers_wanted == 0) queue_.pop_front();
            const int32_t worker = ++j.helpers_joined;
            ++j.helpers_running;
            lock.unlock();
            take_part(j, worker);
            lock.lock();
            if (--j.helpers_running == 0) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<job*> queue_;
    std::vector<std::unique_ptr<std::thread>> workers_;
    int32_t started_ = 0;  // workers that reached their loop
    bool stopping_ = false;
    const pid_t owner_ = getpid();
};

thread_pool& the_pool() {
    // Made on first use, once per process; at exit (also when a plug-in that
    // holds the library is unloaded) the workers are stopped and joined. A
    // child made by fork has the records of its parent's workers but not the
    // threads, nor any use for their locks: there the pool is left alone.
    struct owner {
        thread_pool* pool = new thread_pool;
        ~owner() {
            if (!pool->forked()) delete pool;
        }
    };
    static owner the;
    return *the.pool;
}

}  // namespace

int32_t available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

int32_t resolve_threads(int32_t threads) { return threads > 0 ? threads : available_cores(); }

void parallel_for(int32_t threads, int64_t tasks,
                  const std::function<void(int64_t, int32_t)>& task) {
    if (tasks <= 0) return;
    const int64_t useful = std::min<int64_t>(std::min(threads, most_threads), tasks);
    // In a forked child the pool's workers do not exist, and its lock may
    // have been held at the fork: the caller does it all, without the pool.
    if (useful <= 1 || the_pool().forked()) {
        for (int64_t i = 0; i < tasks; ++i) task(i, 0);
        return;
    }
    job j;
    j.task = &task;
    j.tasks = tasks;
    the_pool().run(j, static_cast<int32_t>(useful - 1));
}

}  // namespace spot
