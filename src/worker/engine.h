// The window's side of the document engine: each command runs in a worker
// process of its own, korvimo-worker from the program's private library
// folder, which confines itself before it reads a byte of input. The caller
// waits for it, as it waited for the operation when it ran in-process.
#pragma once

#include "worker/request.h"

#include <set>
#include <string>
#include <utility>

class Engine
{
  public:
    // The worker is korvimo-worker, found along the program's library path
    // when the first command runs; tests name another program.
    Engine() = default;
    explicit Engine(std::string program) : program_(std::move(program)) {}

    // Runs `request` in a new worker and waits for it to end. Returns the
    // command's completion message. Throws std::runtime_error with the
    // failure's description if the command failed, and if the worker could
    // not be started, ended by a signal (a crash, a kill) or ended without an
    // answer; then the hidden temporary files that it left in the output
    // folder are removed first. A notice of the worker (confinement that this
    // system lacks) is written on standard error the first time it comes.
    std::string run(const Request &request);

  private:
    std::string program_;
    std::set<std::string> notices_;
};
