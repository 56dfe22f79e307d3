// Finding and opening the program's private modules.
#include "shared/modules.h"

#include "shared/budget.h"
#include "shared/failure.h"
#include "shared/out_of_memory.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

// Finds the program's private files on its own library path and takes symbols from the modules
// among them. moduleSymbol gets a full path from privateFile, which tries the folders in the order
// libraryFolders gives, so the first match wins. A search path that cannot be read gives an empty
// list, which moduleSymbol ends up reporting as a missing module.
std::vector<std::string> libraryFolders()
{
    std::vector<std::string> folders;
    struct Close {
        void operator()(void *handle) const { dlclose(handle); }
    };
    const std::unique_ptr<void, Close> program(dlopen(nullptr, RTLD_NOW));
    Dl_serinfo size;
    if (!program || dlinfo(program.get(), RTLD_DI_SERINFOSIZE, &size) != 0)
        return folders;
    // The first dlinfo call gave the bytes needed for the list and its strings; the second expects
    // that size and count already in the block it fills.
    const std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(
        static_cast<Dl_serinfo *>(std::malloc(size.dls_size)), &std::free);
    if (!info)
        return folders;
    *info = size;
    if (dlinfo(program.get(), RTLD_DI_SERINFO, info.get()) != 0)
        return folders;
    for (unsigned i = 0; i < info->dls_cnt; ++i)
        folders.emplace_back(info->dls_serpath[i].dls_name);
    return folders;
}

std::string privateFile(const std::string &name)
{
    for (const std::string &folder : libraryFolders()) {
        const std::string path = folder + "/" + name;
        if (access(path.c_str(), F_OK) == 0)
            return path;
    }
    return {};
}

void *moduleSymbol(const std::string &module, const char *symbol, const std::string &what)
{
    const std::string path = privateFile(module);
    if (path.empty())
        throw Failure(Failure::Kind::moduleMissing, module,
                      "the " + what + " module is not along the program's library path");
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, not at its first
    // call.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void *entry = handle ? dlsym(handle, symbol) : nullptr;
    if (!entry) {
        // Read at once, before another loader call replaces it. It explains a failed dlopen or
        // dlsym alike.
        const char *error = dlerror();
        // The loader says why in words of its own: a segment of the module
        // or of a library it needs that could not be mapped, for want of
        // address space or memory.
        if (error && (std::strstr(error, "failed to map segment") ||
                      std::strstr(error, "Cannot allocate memory")))
            throw OutOfMemory(ranOutLoadingModule(module, freeMemory()));
        throw Failure(Failure::Kind::moduleMissing, module,
                      "the " + what + " module: " + std::string(error ? error : path));
    }
    return entry;
}
