// Reading what the process may use: its affinity mask, its cgroup's CPU
// quota and memory limit (version 2, or version 1's memory and cpu
// controllers), the system's available memory and the process's own limits.
#include "shared/budget.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

namespace
{
// The files are read and taken apart without streams, which would take a
// failed allocation for the end of the file.
std::optional<std::string> readText(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    try {
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, std::size_t(n));
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    if (n < 0)
        return std::nullopt;
    return text;
}

// The pieces of `text` between the separator `at`, empty ones left out.
std::vector<std::string_view> split(std::string_view text, char at)
{
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(at), text.size());
        if (end > 0)
            pieces.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return pieces;
}

// The number after `key` in a file of "Key: number kB" lines, in bytes.
std::optional<std::size_t> kilobytesOf(const std::string &text, const std::string &key)
{
    for (std::string_view line : split(text, '\n')) {
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':')
            continue;
        const std::string number(line.substr(key.size() + 1));
        char *end = nullptr;
        const unsigned long long kb = std::strtoull(number.c_str(), &end, 10);
        if (end == number.c_str())
            return std::nullopt;
        return std::size_t(kb) << 10;
    }
    return std::nullopt;
}

// A cgroup file's one number; none for "max", -1 or a limit so large that
// it stands for none (cgroup version 1 says 2^63 less a page).
std::optional<double> numberIn(const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    const char *start = text->c_str();
    char *end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start || value < 0 || value >= 0x1p62)
        return std::nullopt;
    return value;
}

// The folders of the cgroup hierarchies this process is in, for cgroup
// version 2 ("") and the version 1 controllers `memory` and `cpu`: each
// from the process's own folder up to the hierarchy's root.
struct CgroupFolders {
    std::vector<std::string> unified, memory, cpu;
};

std::vector<std::string> upToRoot(const std::string &mount, const std::string &relative)
{
    std::vector<std::string> folders;
    std::string path = relative;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    for (;;) {
        folders.push_back(mount + path);
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || path.empty())
            return folders;
        path.erase(slash);
    }
}

CgroupFolders cgroupFolders(const std::string &root)
{
    CgroupFolders found;
    const std::optional<std::string> groups = readText(root + "/proc/self/cgroup");
    const std::optional<std::string> mounts = readText(root + "/proc/self/mountinfo");
    if (!groups || !mounts)
        return found;
    // Each mount of a hierarchy: its root within the hierarchy and where it is.
    struct Mount {
        std::string root, point, type, options;
    };
    std::vector<Mount> list;
    for (std::string_view line : split(*mounts, '\n')) {
        // "id parent device root point options [optional...] - type source options"
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - dash < 4)
            continue;
        Mount m{std::string(fields[3]), std::string(fields[4]), std::string(dash[1]),
                std::string(dash[3])};
        if (m.type == "cgroup" || m.type == "cgroup2")
            list.push_back(m);
    }
    auto hasController = [](const std::string &options, const std::string &name) {
        for (std::string_view item : split(options, ','))
            if (item == name)
                return true;
        return false;
    };
    for (std::string_view entry : split(*groups, '\n')) {
        const std::string line(entry);
        // "hierarchy:controllers:path"
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        for (const Mount &m : list) {
            const bool unified = controllers.empty() && m.type == "cgroup2";
            const bool memory = m.type == "cgroup" && hasController(controllers, "memory") &&
                                hasController(m.options, "memory");
            const bool cpu = m.type == "cgroup" && hasController(controllers, "cpu") &&
                             hasController(m.options, "cpu");
            if (!unified && !memory && !cpu)
                continue;
            // The path is seen from the mount's root (a namespace's, in a container).
            std::string relative = path;
            if (m.root != "/" && relative.compare(0, m.root.size(), m.root) == 0)
                relative.erase(0, m.root.size());
            const std::vector<std::string> folders = upToRoot(root + m.point, relative);
            (unified ? found.unified : memory ? found.memory : found.cpu) = folders;
        }
    }
    return found;
}

// Of `folders`, those that set a memory limit or a CPU quota now: the
// levels whose usage and quota are worth reading again.
CgroupFolders limitedOf(const CgroupFolders &folders)
{
    CgroupFolders limited;
    for (const std::string &folder : folders.unified) {
        const std::optional<std::string> cpu = readText(folder + "/cpu.max");
        const std::vector<std::string_view> quota =
            cpu ? split(*cpu, ' ') : std::vector<std::string_view>();
        if (numberIn(readText(folder + "/memory.max")) ||
            (!quota.empty() && numberIn(std::string(quota.front()))))
            limited.unified.push_back(folder);
    }
    for (const std::string &folder : folders.memory)
        if (numberIn(readText(folder + "/memory.limit_in_bytes")))
            limited.memory.push_back(folder);
    for (const std::string &folder : folders.cpu)
        if (numberIn(readText(folder + "/cpu.cfs_quota_us")))
            limited.cpu.push_back(folder);
    return limited;
}

// The tightest quota, in CPUs, along `folders`.
std::optional<double> quotaAlong(const CgroupFolders &folders)
{
    std::optional<double> least;
    auto note = [&](std::optional<double> quota, std::optional<double> period) {
        if (quota && period && *period > 0)
            least = std::min(least.value_or(*quota / *period), *quota / *period);
    };
    for (const std::string &folder : folders.unified) {
        const std::optional<std::string> max = readText(folder + "/cpu.max");
        const std::vector<std::string_view> fields =
            max ? split(*max, ' ') : std::vector<std::string_view>();
        if (fields.size() >= 2)
            note(numberIn(std::string(fields[0])), numberIn(std::string(fields[1])));
    }
    for (const std::string &folder : folders.cpu)
        note(numberIn(readText(folder + "/cpu.cfs_quota_us")),
             numberIn(readText(folder + "/cpu.cfs_period_us")));
    return least;
}

struct MemoryLimit {
    std::optional<std::size_t> room, limit;
};

// The least memory limit along `folders`, and the least room that a limit
// leaves there.
MemoryLimit memoryAlong(const CgroupFolders &folders)
{
    MemoryLimit least;
    auto note = [&](std::optional<double> limit, std::optional<double> used) {
        if (!limit)
            return;
        const std::size_t room = std::size_t(std::max(0.0, *limit - used.value_or(0)));
        least.room = std::min(least.room.value_or(room), room);
        least.limit = std::min(least.limit.value_or(std::size_t(*limit)), std::size_t(*limit));
    };
    for (const std::string &folder : folders.unified)
        note(numberIn(readText(folder + "/memory.max")),
             numberIn(readText(folder + "/memory.current")));
    for (const std::string &folder : folders.memory)
        note(numberIn(readText(folder + "/memory.limit_in_bytes")),
             numberIn(readText(folder + "/memory.usage_in_bytes")));
    return least;
}

int affinityCpus()
{
    for (int size = 1024; size <= (1 << 20); size *= 4) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set)
            return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const bool got = sched_getaffinity(0, bytes, set) == 0;
        const int count = got ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got)
            return count;
        if (errno != EINVAL)
            return 0;
    }
    return 0;
}

std::optional<std::size_t> limitOf(int resource)
{
    rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return std::size_t(limit.rlim_cur);
}

// What the machine's files said the first time they could be read, and how
// much memory the process held then.
struct FirstReading {
    std::once_flag once;
    bool read = false;
    std::optional<double> quotaCpus;
    std::optional<std::size_t> available, cgroupRoom, cgroupLimit, resident;
};
} // namespace

Readings readMachine(const std::string &root)
{
    Readings r;
    r.affinityCpus = affinityCpus();
    r.addressLimit = limitOf(RLIMIT_AS);
    r.dataLimit = limitOf(RLIMIT_DATA);
    const std::optional<std::string> status = readText(root + "/proc/self/status");
    const std::optional<std::size_t> resident =
        status ? kilobytesOf(*status, "VmRSS") : std::nullopt;
    if (status) {
        r.addressUsed = kilobytesOf(*status, "VmSize");
        r.dataUsed = kilobytesOf(*status, "VmData");
    }
    const std::optional<std::string> meminfo = readText(root + "/proc/meminfo");
    if (meminfo)
        r.available = kilobytesOf(*meminfo, "MemAvailable");
    // Which cgroups the process is in, where they are mounted and which of
    // them limit it is found once: the readings are taken before each page
    // or image.
    static const CgroupFolders own = limitedOf(cgroupFolders(""));
    const CgroupFolders folders = root.empty() ? own : cgroupFolders(root);
    r.quotaCpus = quotaAlong(folders);
    const MemoryLimit memory = memoryAlong(folders);
    r.cgroupRoom = memory.room;
    r.cgroupLimit = memory.limit;

    // A confined process no longer reads the system's files: it goes by what
    // they said before, less what it took since.
    static FirstReading first;
    if (!root.empty())
        return r;
    if (meminfo)
        std::call_once(first.once, [&] {
            first.read = true;
            first.quotaCpus = r.quotaCpus;
            first.available = r.available;
            first.cgroupRoom = r.cgroupRoom;
            first.cgroupLimit = r.cgroupLimit;
            first.resident = resident;
        });
    else if (first.read) {
        const std::size_t grown = resident && first.resident && *resident > *first.resident
                                      ? *resident - *first.resident
                                      : 0;
        auto less = [&](std::optional<std::size_t> v) -> std::optional<std::size_t> {
            if (!v)
                return v;
            return *v > grown ? *v - grown : 0;
        };
        r.quotaCpus = first.quotaCpus;
        r.available = less(first.available);
        r.cgroupRoom = less(first.cgroupRoom);
        r.cgroupLimit = first.cgroupLimit;
    }
    return r;
}

int cpusFrom(const Readings &r)
{
    int cpus = std::max(r.affinityCpus, 1);
    if (r.quotaCpus && *r.quotaCpus > 0)
        cpus = std::min(cpus, std::max(1, int(std::ceil(*r.quotaCpus - 1e-9))));
    return cpus;
}

std::size_t freeFrom(const Readings &r)
{
    std::size_t least = std::numeric_limits<std::size_t>::max();
    // What a limit leaves beside what is used of it.
    auto room = [](std::size_t limit, std::optional<std::size_t> used) {
        return limit - std::min(limit, used.value_or(0));
    };
    if (r.available)
        least = std::min(least, *r.available);
    if (r.cgroupRoom)
        least = std::min(least, *r.cgroupRoom);
    if (r.addressLimit)
        least = std::min(least, room(*r.addressLimit, r.addressUsed));
    if (r.dataLimit)
        least = std::min(least, room(*r.dataLimit, r.dataUsed));
    return least;
}

std::size_t budgetFrom(std::size_t freeBytes)
{
    return freeBytes / 2;
}

int threadsWithin(int cpus, std::size_t perThread, std::size_t budget)
{
    const std::size_t fit = perThread ? budget / perThread : std::size_t(cpus);
    return int(std::clamp<std::size_t>(fit, 1, std::size_t(std::max(cpus, 1))));
}

int usableCpus()
{
    return cpusFrom(readMachine());
}

std::size_t freeMemory()
{
    return freeFrom(readMachine());
}

std::size_t memoryBudget()
{
    return budgetFrom(freeMemory());
}

std::size_t memoryOfMachine()
{
    // Read once, as the process starts its first command.
    static const std::size_t memory = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        std::size_t bytes = pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize)
                                                      : std::size_t(8) << 30;
        if (const std::optional<std::size_t> limit = readMachine().cgroupLimit)
            bytes = std::min(bytes, *limit);
        return bytes;
    }();
    return memory;
}

// The address space that each new thread reserves for its stack.
static std::size_t threadStackBytes()
{
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size ? size : std::size_t(8) << 20;
}

// What glibc reserves for each heap beside the first.
static constexpr std::size_t arenaBytes = std::size_t(64) << 20;

std::size_t perThreadBytes(std::size_t data)
{
    static const bool addressLimited = readMachine().addressLimit.has_value();
    return data + threadStackBytes() + (addressLimited ? arenaBytes : 0);
}

std::optional<int> arenasForAddressSpace(const Readings &readings)
{
    if (!readings.addressLimit)
        return std::nullopt;
    const std::size_t room = budgetFrom(freeFrom(readings));
    return int(std::clamp<std::size_t>(room / (arenaBytes + threadStackBytes()), 1, 1024));
}
