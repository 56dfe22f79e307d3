// The one place that decides how many threads an operation uses.
#include "shared/workers.h"

int defaultThreads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}
