// What the process may use of the machine: the CPUs it may run on and the
// memory it may still take, and the number of worker threads that fit both.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The figures the choice is made from. Each is what the kernel says of this
// process, or none where it says nothing (no limit, or a file that cannot be
// read).
struct Readings {
    // CPUs in the process's affinity mask; 0 if unknown.
    int affinityCpus = 0;
    // The CPU time the process's cgroup may take, in CPUs (its quota over
    // its period), at the tightest level of the cgroup tree.
    std::optional<double> quotaCpus;
    // Memory the system can give without swapping (MemAvailable).
    std::optional<std::size_t> available;
    // What the cgroup may still take (its limit less what it holds), at the
    // tightest level of the tree.
    std::optional<std::size_t> cgroupRoom;
    // The cgroup's memory limit itself, at the tightest level of the tree.
    std::optional<std::size_t> cgroupLimit;
    // The address space and the data the process may have, and what it has.
    std::optional<std::size_t> addressLimit, addressUsed;
    std::optional<std::size_t> dataLimit, dataUsed;
};

// This process's readings now. `root` stands before every path that is
// read (/proc, /sys), so that a test can give a tree of its own; the
// affinity mask and the resource limits are the process's own whatever
// `root` is. Files that cannot be read (a worker confined after its first
// reading) are taken as they were then, less what the process has grown
// since.
Readings readMachine(const std::string &root = "");

// The CPUs that the readings allow: the affinity mask's, fewer under a
// quota (rounded up: a quota of 1.5 CPUs keeps two busy half the time),
// and at least one.
int cpusFrom(const Readings &readings);

// The memory that the readings leave the process: the least of what the
// system, the cgroup and the two limits leave it. Without any figure, none
// is known to be short: the largest size.
std::size_t freeFrom(const Readings &readings);

// The share of the free memory that a command's worker threads may count
// on for themselves; the rest is left for the calling thread, the libraries
// and what the estimates leave out.
std::size_t budgetFrom(std::size_t freeBytes);

// How many worker threads a command starts: one per CPU of `cpus`, no more
// than `budget` holds at `perThread` bytes each, and always one.
int threadsWithin(int cpus, std::size_t perThread, std::size_t budget);

// cpusFrom(readMachine()): the CPUs this process may use.
int usableCpus();

// freeFrom(readMachine()): the memory this process may still take.
std::size_t freeMemory();

// budgetFrom(freeMemory()): what a command's worker threads may count on.
std::size_t memoryBudget();

// The memory that the process and those beside it may have in all: the
// machine's, or less under a cgroup's limit; read on the first call.
std::size_t memoryOfMachine();

// What a worker thread that works on `data` bytes at most takes of the
// budget: that, its stack and, where the address space is limited, the heap
// of its own that the allocator reserves for it (an arena of 64 MiB).
std::size_t perThreadBytes(std::size_t data);

// How many heaps (arenas) the allocator may make for the process's threads
// when the address space is limited: as many as the threads that the budget
// can hold, so that threads do not wait for each other's allocations; none
// (no bound) when the address space is not limited.
std::optional<int> arenasForAddressSpace(const Readings &readings);
