// Work spread over the machine's cores with results kept in order: the
// calling thread makes each step's input and takes each step's result in
// step order, while worker threads do the heavy part of several steps at once.
#pragma once

#include "shared/budget.h"
#include "shared/out_of_memory.h"
#include "shared/reports.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The CPUs an operation starts from unless told otherwise: those that the
// process may use (its affinity mask, its cgroup's quota). Each operation
// starts no more threads than the memory budget holds (shared/budget.h).
int defaultThreads();

// The memory that the steps in flight of one operation may hold together.
// A step takes what it needs before its heavy part and gives it back after;
// one whose need would pass the limit waits until the others have given
// back enough, and a step goes whatever it needs when no other holds any,
// so that the work goes on one step at a time rather than stop.
class MemoryGate
{
  public:
    explicit MemoryGate(std::size_t limit) : limit_(limit) {}

    // What one step holds while this lives.
    class Ticket
    {
      public:
        Ticket(MemoryGate &gate, std::size_t bytes);
        ~Ticket();
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;

      private:
        MemoryGate &gate_;
        std::size_t bytes_;
    };

  private:
    const std::size_t limit_;
    std::size_t held_ = 0;
    std::mutex mutex_;
    std::condition_variable given_;
};

// Runs `count` steps, each in three parts:
//   produce(i)              on the calling thread, for i in ascending order;
//   work(worker, item)      on worker thread number `worker` (0 <= worker < threads),
//                           with the item that produce(i) returned;
//   finish(i, result)       on the calling thread, for i in ascending order,
//                           with what work returned.
// At most threads + 1 steps are past produce and not yet finished, so memory
// stays bounded. The first failure stops everything: if any part of step k
// throws, the steps before k are finished, no step after k is, work already
// started on later steps is waited for and discarded, and the exception is
// thrown from here. With threads <= 1 there are no other threads: each step
// runs produce, work (as worker 0) and finish on the calling thread before
// the next begins. A thread that cannot be started stops the command with
// OutOfMemory.
template <typename Produce, typename Work, typename Finish>
void runOrdered(int count, int threads, Produce &&produce, Work &&work, Finish &&finish)
{
    using Item = std::invoke_result_t<Produce &, int>;
    using Result = std::invoke_result_t<Work &, int, Item &&>;
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) {
            finish(i, work(0, produce(i)));
            reportProgress();
        }
        return;
    }

    struct Step {
        int index;
        std::optional<Item> item;
        std::optional<Result> result;
        std::exception_ptr error;
        bool taken = false;
        bool done = false;
    };
    std::mutex mutex;
    std::condition_variable workReady, stepDone;
    // The steps past produce and not yet finished, in order. A deque keeps
    // references to its elements valid while others are added or removed.
    std::deque<Step> steps;
    bool stopping = false;

    auto serve = [&](int worker) {
        std::unique_lock lock(mutex);
        for (;;) {
            Step *step = nullptr;
            workReady.wait(lock, [&] {
                if (stopping)
                    return true;
                for (Step &s : steps)
                    if (!s.taken) {
                        step = &s;
                        return true;
                    }
                return false;
            });
            if (stopping)
                return;
            step->taken = true;
            std::optional<Item> item = std::move(step->item);
            step->item.reset();
            lock.unlock();
            std::optional<Result> result;
            std::exception_ptr error;
            try {
                result.emplace(work(worker, std::move(*item)));
            } catch (...) {
                error = std::current_exception();
            }
            item.reset(); // let go of the input on this thread
            lock.lock();
            step->result = std::move(result);
            step->error = error;
            step->done = true;
            stepDone.notify_all();
        }
    };

    // Stops and joins the workers on every way out, before `steps` goes.
    struct Crew {
        std::mutex &mutex;
        std::condition_variable &workReady;
        bool &stopping;
        std::vector<std::thread> threads;
        ~Crew()
        {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            workReady.notify_all();
            for (std::thread &t : threads)
                t.join();
        }
    } crew{mutex, workReady, stopping, {}};
    crew.threads.reserve(threads);
    for (int w = 0; w < threads; ++w) {
        try {
            crew.threads.emplace_back(serve, w);
        } catch (const std::system_error &) {
            // No memory for its stack, or the system's limit of threads.
            throw OutOfMemory(ranOutStartingThread(w + 1, threads, freeMemory()));
        }
    }

    std::exception_ptr produceError;
    int produced = 0;
    std::unique_lock lock(mutex);
    for (int finished = 0; finished < count;) {
        if (!steps.empty() && steps.front().done) {
            Step step = std::move(steps.front());
            steps.pop_front();
            lock.unlock();
            if (step.error)
                std::rethrow_exception(step.error);
            finish(step.index, std::move(*step.result));
            reportProgress();
            ++finished;
            lock.lock();
        } else if (produced < count && !produceError && steps.size() < std::size_t(threads) + 1) {
            lock.unlock();
            std::optional<Item> item;
            try {
                item.emplace(produce(produced));
            } catch (...) {
                produceError = std::current_exception();
            }
            lock.lock();
            if (item) {
                steps.push_back(Step{produced++, std::move(item), std::nullopt, nullptr});
                workReady.notify_one();
            }
        } else if (produceError && steps.empty()) {
            lock.unlock();
            std::rethrow_exception(produceError);
        } else {
            stepDone.wait(lock);
        }
    }
}
