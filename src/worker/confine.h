// The worker's confinement: what the process may touch once it has taken
// its request and before it reads a byte of input.
#pragma once

#include <string>
#include <vector>

// What one command needs of the file system besides the system's libraries
// and data and the program's own folders: the files it reads (its inputs,
// each granted as the file itself), the folder whose entries it lists
// (images to PDF's), and the private folder in which it writes, creates,
// renames and removes files.
struct Grants {
    std::vector<std::string> files;
    std::string listed;
    std::string write;
};

// Confinement to act as if this system lacked, so that tests can see the
// worker without it, or with the Landlock of an older kernel.
struct Pretend {
    bool noLandlock = false;
    bool noSeccomp = false;
    // The newest Landlock ABI to use; 0 for the kernel's own.
    long landlockAbi = 0;
};

// Confines this process, which must have no other thread yet, for good:
//   - it dies with its parent, leaves no core dump and cannot be made
//     dumpable again, has no controlling terminal, and keeps no capability
//     (when it runs as root);
//   - its data may not grow past the memory ceiling of the document engine
//     and a margin for what the engine does not count (not under the
//     sanitizers, whose shadow memory that would refuse);
//   - no_new_privs is set;
//   - Landlock: it opens for reading only the system's libraries and data,
//     the program's own folders and what `grants` names, writes only in the
//     private folder, executes nothing, and as far as the kernel's Landlock
//     reaches, binds and connects no TCP socket and signals and reaches no
//     abstract socket outside itself;
//   - seccomp: the system calls that a document reader never makes, and
//     those that reach other processes, are refused whatever the kernel's
//     Landlock (README.md lists them).
// Returns a notice for the user naming the confinement that this system
// lacks, "" if it lacks none; the command then runs without it. Throws a
// Failure if the process cannot be limited at all.
std::string confine(const Grants &grants, Pretend pretend = {});
