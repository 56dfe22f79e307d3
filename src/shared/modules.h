// The program's private files: the modules that it opens only when a file
// needs them, found along its own library path, where they are installed
// beside each other in the program's private library folder.
#pragma once

#include <string>
#include <vector>

// The folders of the program's library search path, in the loader's order:
// its run path ($ORIGIN worked out), LD_LIBRARY_PATH and the system's.
std::vector<std::string> libraryFolders();

// The path of the file `name` in the first folder of the program's library
// search path (its run path among it, $ORIGIN worked out) that holds it;
// empty if none does. The search is the program's own, not that of whichever
// library asks (a sanitizer's runtime may).
std::string privateFile(const std::string &name);

// Opens the module `module` found by privateFile and returns its symbol
// `symbol`. The module stays loaded. Throws OutOfMemory if it cannot be
// mapped for want of memory, else a Failure (moduleMissing) whose detail
// names the <what> module and says why it cannot be loaded.
void *moduleSymbol(const std::string &module, const char *symbol, const std::string &what);
