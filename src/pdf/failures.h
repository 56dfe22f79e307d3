// What an operation threw, as the failure the user reads.
#pragma once

#include "shared/failure.h"

#include <exception>
#include <string>

// `error` as a Failure. `target` is what the command works on, as
// describeTarget gives it: a failure that does not say which file it
// concerns is told for it. A Failure stays as it is; MuPDF's errors go by
// their code (a syntax or other error of the document's: damage; memory);
// the document damage the program finds itself is damage; a failed
// allocation is memory running out; the system's errors go by their errno
// value; anything else keeps its own words after a plain head.
Failure failureOf(std::exception_ptr error, const std::string &target);
