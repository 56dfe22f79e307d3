// What qpdf makes of a file, for tests that show which reader opens what.
#pragma once

#include <string>

// Whether qpdf opens the file at `path` with the empty password (as the user
// or the owner password) and finds a page in it.
bool qpdfOpensWithEmptyPassword(const std::string &path);
