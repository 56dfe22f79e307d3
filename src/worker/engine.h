// The window's side of the document engine: each command runs in a worker
// process of its own, korvimo-worker from the program's private library
// folder, which confines itself before it reads a byte of input. The caller
// waits for it, as it waited for the operation when it ran in-process.
#pragma once

#include "worker/request.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

class Engine
{
  public:
    // The worker is korvimo-worker, found along the program's library path;
    // tests name another program.
    Engine();
    explicit Engine(std::string program);
    // Ends the worker started in advance, which has not read a request.
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Starts the worker of the next command now, so that the command does
    // not wait for it to load; it waits for its request. Does nothing if one
    // is waiting already or none can be started (run says why).
    void prepare() noexcept;

    // Runs `request` in a worker (the one started in advance, else a new one)
    // and waits for it to end; then starts the next command's. Returns the
    // command's completion message. Throws Failure if the command failed (a
    // description in the operation's own words is the detail of one of kind
    // other), and if the worker could not be started, ended by a signal (a
    // crash, a kill), ended without an answer or did not end with status 0
    // after it; then the hidden temporary
    // files in the output folder that no process holds, the worker's among
    // them, are removed first. A notice of
    // the worker (confinement that this system lacks) is written on standard
    // error the first time it comes.
    std::string run(const Request &request);

    struct Worker;

  private:
    std::string wait(Worker &worker, const Request &request);

    std::string program_;
    std::unique_ptr<Worker> next_;
    std::set<std::string> notices_;
};
