// The one place that decides how many threads an operation uses.
#include "shared/workers.h"

#include "shared/budget.h"

int defaultThreads()
{
    return usableCpus();
}

MemoryGate::Ticket::Ticket(MemoryGate &gate, std::size_t bytes) : gate_(gate), bytes_(bytes)
{
    std::unique_lock lock(gate_.mutex_);
    gate_.given_.wait(lock, [&] {
        // A lone oversized step can leave held_ above limit_, where the unsigned subtraction would
        // wrap. With limit 100 and 70 held, 30 fits, 31 waits.
        return gate_.held_ == 0 ||
               (gate_.held_ <= gate_.limit_ && bytes <= gate_.limit_ - gate_.held_);
    });
    gate_.held_ += bytes;
}

MemoryGate::Ticket::~Ticket()
{
    {
        std::lock_guard lock(gate_.mutex_);
        gate_.held_ -= bytes_;
    }
    // Wakes all, since one woken alone might still need too much.
    gate_.given_.notify_all();
}
