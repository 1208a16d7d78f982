// Work spread over the cores of the process.
//
// The library has one small pool of worker threads (std::thread), made when
// first needed and reused by every later call, in every caller thread. A
// caller hands it a number of tasks; the tasks are taken in ascending order,
// one at a time, by the caller itself and by up to threads - 1 workers, and
// parallel_for returns when every task is done. The caller always takes
// part, so a job finishes even when every worker is busy with another
// caller's job (several images detected at once share the pool).
//
// Workers run only the tasks they are given: they never call back into a
// host program (MATLAB, Octave, Python), whose interfaces belong to the
// calling thread.
#pragma once

#include <cstdint>
#include <functional>

namespace spot {

// The number of cores the process may run on (its CPU affinity), at least 1.
int32_t available_cores();

// A thread count as the detector's parameters give it: 0 (or less) is every
// core the process may use, anything else itself.
int32_t resolve_threads(int32_t threads);

// Runs task(i, worker) for i = 0 .. tasks - 1 on at most `threads` threads
// (the caller counts as one); `worker` (0 .. threads - 1) tells the thread
// apart, so that each can keep scratch of its own. The first exception a
// task throws is rethrown here once every task has stopped; the tasks not
// yet started are then skipped.
void parallel_for(int32_t threads, int64_t tasks,
                  const std::function<void(int64_t task, int32_t worker)>& task);

}  // namespace spot
