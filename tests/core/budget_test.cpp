// What the process may use: the CPUs and memory read from the kernel's
// files, and the number of threads chosen from them.
#include "shared/budget.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;

namespace
{
constexpr std::size_t MiB = std::size_t(1) << 20;
// Expected from freeFrom when no reading sets a limit, so the largest size stands for unlimited
// memory.
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
} // namespace

TEST(Budget, ThreadsFollowTheCpusAndTheMemoryTheProcessMayUse)
{
    // One row gives the readings and the bytes that each thread needs, then the results expected
    // of cpusFrom, freeFrom and threadsWithin.
    struct Case {
        const char *what;
        Readings readings;
        std::size_t perThread;
        int cpus;
        std::size_t free;
        int threads;
    };
    auto with = [](int affinity, std::optional<double> quota) {
        Readings r;
        r.affinityCpus = affinity;
        r.quotaCpus = quota;
        return r;
    };
    // The smaller bound wins: 600 MiB of room in the cgroup against 8000 MiB available in the
    // system.
    Readings tight = with(15, std::nullopt);
    tight.available = 8000 * MiB;
    tight.cgroupRoom = 600 * MiB;
    // Each limit counts less what is already used: 512 - 112 leaves 400 MiB of addresses, 4096 -
    // 20 leaves 4076 MiB of data, and the smaller is what is free.
    Readings addressLimited = with(64, std::nullopt);
    addressLimited.addressLimit = 512 * MiB;
    addressLimited.addressUsed = 112 * MiB;
    addressLimited.dataLimit = 4096 * MiB;
    addressLimited.dataUsed = 20 * MiB;
    // More is used than the limit allows. Sizes are unsigned, so a plain 100 - 150 would wrap to a
    // huge number; the expected result is 0.
    Readings overDrawn = with(8, std::nullopt);
    overDrawn.dataLimit = 100 * MiB;
    overDrawn.dataUsed = 150 * MiB;
    // A thread count is not simply free memory over perThread, because the budget holds part of it
    // back: 600 MiB at 100 MiB each gives 3 threads, not 6, and 400 MiB at 16 MiB gives 12, not
    // 25. However little there is, the count stays at least 1.
    const Case cases[] = {
        {"every CPU of a quiet machine", with(15, std::nullopt), 16 * MiB, 15, none, 15},
        {"three CPUs of the affinity mask", with(3, std::nullopt), 16 * MiB, 3, none, 3},
        {"a quota of one and a half CPUs keeps two busy", with(15, 1.5), 16 * MiB, 2, none, 2},
        {"a quota of a fifth of a CPU", with(15, 0.2), 16 * MiB, 1, none, 1},
        {"a quota wider than the mask", with(4, 32.0), 16 * MiB, 4, none, 4},
        {"nothing known", with(0, std::nullopt), 16 * MiB, 1, none, 1},
        {"the cgroup's room, not the system's", tight, 100 * MiB, 15, 600 * MiB, 3},
        {"recognition under the cgroup gets one thread", tight, 400 * MiB, 15, 600 * MiB, 1},
        {"the address space left", addressLimited, 16 * MiB, 64, 400 * MiB, 12},
        {"data past its limit leaves no room, and one thread", overDrawn, 1, 8, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cpusFrom(c.readings), c.cpus);
        EXPECT_EQ(freeFrom(c.readings), c.free);
        const std::size_t budget = budgetFrom(freeFrom(c.readings));
        EXPECT_LE(budget, freeFrom(c.readings));
        EXPECT_EQ(threadsWithin(cpusFrom(c.readings), c.perThread, budget), c.threads);
    }
    // Asked for 64 CPUs (a small machine standing for a big one), the
    // budget still bounds the threads.
    EXPECT_EQ(threadsWithin(64, 16 * MiB, budgetFrom(freeFrom(addressLimited))), 12);
    // Without a limit the budget must still hold 64 times 16 MiB, so the CPUs alone decide.
    EXPECT_EQ(threadsWithin(64, 16 * MiB, budgetFrom(none)), 64);
}

// The temporary stream closes at the end of its statement, so the text is in the file before
// readMachine looks for it.
static void put(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(Budget, ReadsCgroupsOfEitherVersionUpTheirTree)
{
    TempDir root;
    const fs::path r = root.path();
    // MemAvailable is the figure wanted, not MemFree: 2097152 kB are 2048 MiB.
    put(r / "proc/meminfo", "MemTotal:       24678064 kB\nMemFree:  19313768 kB\n"
                            "MemAvailable:    2097152 kB\nBuffers: 14328 kB\n");
    // VmSize gives the addresses in use, 204800 kB or 200 MiB; the higher VmPeak must not be taken
    // for it.
    put(r / "proc/self/status", "Name:\tkorvimo\nVmPeak:\t  300000 kB\nVmSize:\t  204800 kB\n"
                                "VmData:\t   10240 kB\nVmRSS:\t 5000 kB\n");
    // Version 1 has a line for each hierarchy, here both at /jobs/one; the line starting "0::" is
    // version 2's, at /user/app. The mount table below tells where each hierarchy's files are.
    put(r / "proc/self/cgroup", "4:memory:/jobs/one\n2:cpu,cpuacct:/jobs/one\n0::/user/app\n");
    put(r / "proc/self/mountinfo",
        "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n");
    // Version 1: a limit on the job's parent, none on the job.
    const fs::path memory = r / "sys/fs/cgroup/memory";
    put(memory / "memory.limit_in_bytes", "9223372036854771712\n");
    // Room on the parent: 1073741824 - 805306368 bytes, 256 MiB.
    put(memory / "jobs/memory.limit_in_bytes", "1073741824\n");
    put(memory / "jobs/memory.usage_in_bytes", "805306368\n");
    put(memory / "jobs/one/memory.limit_in_bytes", "9223372036854771712\n");
    put(memory / "jobs/one/memory.usage_in_bytes", "1000\n");
    const fs::path cpu = r / "sys/fs/cgroup/cpu,cpuacct";
    // A quota of -1 means none, so the parent's 250000 / 100000, 2.5 CPUs, is what binds version
    // 1.
    put(cpu / "jobs/one/cpu.cfs_quota_us", "-1\n");
    put(cpu / "jobs/one/cpu.cfs_period_us", "100000\n");
    put(cpu / "jobs/cpu.cfs_quota_us", "250000\n");
    put(cpu / "jobs/cpu.cfs_period_us", "100000\n");
    // Version 2: the app's own quota is tighter than its parent's; its
    // memory room less than version 1's.
    const fs::path unified = r / "sys/fs/cgroup/unified";
    put(unified / "user/cpu.max", "400000 100000\n");
    put(unified / "user/app/cpu.max", "150000 100000\n");
    put(unified / "user/memory.max", "max\n");
    put(unified / "user/memory.current", "123\n");
    // Room here: 536870912 - 402653184 bytes, 128 MiB.
    put(unified / "user/app/memory.max", "536870912\n");
    put(unified / "user/app/memory.current", "402653184\n");

    const Readings readings = readMachine(r.string());
    EXPECT_EQ(readings.available, 2048 * MiB);
    EXPECT_EQ(readings.addressUsed, 200 * MiB);
    EXPECT_EQ(readings.dataUsed, 10 * MiB);
    ASSERT_TRUE(readings.quotaCpus);
    // The smallest of 2.5, 4 and 1.5 CPUs across both versions and all levels.
    EXPECT_DOUBLE_EQ(*readings.quotaCpus, 1.5);
    EXPECT_EQ(readings.cgroupRoom, 128 * MiB);
    EXPECT_EQ(readings.cgroupLimit, 512 * MiB);

    // Without cgroup files nothing is limited there.
    fs::remove_all(r / "sys");
    const Readings bare = readMachine(r.string());
    EXPECT_FALSE(bare.quotaCpus);
    EXPECT_FALSE(bare.cgroupRoom);
    EXPECT_FALSE(bare.cgroupLimit);
    EXPECT_EQ(bare.available, 2048 * MiB);
}
