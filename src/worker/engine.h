// The window's side of the document engine: each command runs in a worker
// process of its own, korvimo-worker from the program's private library
// folder, which confines itself before it reads a byte of input. The caller
// waits for it, as it waited for the operation when it ran in-process.
#pragma once

#include "worker/request.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class PrivateFolder;

// How long the window waits for a worker, and how much of what it says it
// shows.
struct WorkerLimits {
    // A worker that gives no sign of progress for this long is ended. It
    // gives one for each page or image done, and while it writes to or reads
    // from the disk; a scanned page's recognition takes at most 30 s of one
    // core.
    std::chrono::milliseconds stall{120000};
    // The notices of one command written on standard error, and the bytes of
    // each; more are counted in one line.
    std::size_t notices = 20;
    std::size_t noticeBytes = 1000;
};

class Engine
{
  public:
    // The worker is korvimo-worker, found along the program's library path;
    // tests name another program, and other limits.
    Engine();
    explicit Engine(std::string program, WorkerLimits limits = {});
    // Ends the worker started in advance, which has not read a request.
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Starts the worker of the next command now, so that the command does
    // not wait for it to load; it waits for its request. Does nothing if one
    // is waiting already or none can be started (run says why).
    void prepare() noexcept;

    // Runs `request` in a worker (the one started in advance, else a new one)
    // and waits for it to end; then starts the next command's. The worker
    // writes in a private folder made for the command in its output folder
    // (the private folders there that a killed window left go first); each
    // output it has completed is put in place from there at once, if it is
    // one that the command writes, and the folder goes when the command ends.
    // Returns the command's completion message. Throws Failure if the command
    // failed (a description in the operation's own words is the detail of one
    // of kind other), and if an output could not be put in place, the worker
    // could not be started, ended by a signal (a crash, a kill), gave no sign
    // of progress for the limit's time (it is then ended), asked to put in
    // place a file that the command does not write, ended without an answer
    // or did not end with status 0 after it; then the hidden temporary files
    // in the output folder that no process holds are removed too. Each notice
    // of the worker (the confinement that this system lacks, recognition
    // without its data) is written on standard error the first time it comes,
    // within the limits.
    // The worker dies with the thread that started it: call prepare() and
    // run() from a thread that lives as long as the engine.
    std::string run(const Request &request);

    struct Worker;

  private:
    struct Shown;
    std::string wait(Worker &worker, const Request &request, const PrivateFolder &staging);
    void show(const std::string &notice, Shown &shown);

    std::string program_;
    WorkerLimits limits_;
    std::unique_ptr<Worker> next_;
    // Workers that were ended but have not died yet (a process stuck in the
    // kernel dies when it comes back).
    std::vector<std::unique_ptr<Worker>> ending_;
    std::set<std::string> notices_;
};
