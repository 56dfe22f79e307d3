// The one place that decides how many threads an operation uses.
#include "shared/workers.h"

#include "shared/budget.h"

int defaultThreads()
{
    return usableCpus();
}
