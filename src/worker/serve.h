// The worker's side of the document engine: one request, one confined
// process.
#pragma once

#include "worker/confine.h"
#include "worker/request.h"

#include <string>

// A command that a test build of the worker runs besides the operations:
// returns false for a request that it does not know, else sets `message`.
using ExtraCommand = bool (*)(const Request &request, std::string &message);

// Reads the request from standard input to its end, confines the process to
// what the request reads and writes, runs the request's operation and
// answers on descriptor 3: a notice if confinement is missing, signs of
// progress and each output written in the private folder as it is complete,
// then the completion message or the failure's description. Standard output
// and error lead nowhere. Returns the exit status: 0 once the command has
// been answered, 2 if there was no request or the process could not be
// confined (then the command does not run).
int serveRequest(ExtraCommand extra = nullptr, Pretend pretend = {});
