// Any error an operation throws, as the failure the user reads.
#include "pdf/failures.h"

#include "pdf/bridge.h"
#include "shared/budget.h"
#include "shared/out_of_memory.h"

#include <cerrno>
#include <new>
#include <system_error>

Failure failureOf(std::exception_ptr error, const std::string &target)
{
    using Kind = Failure::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const Failure &failure) {
        // Found where the file was not known: the target is the file.
        const Kind kind = failure.kind();
        if (failure.file().empty() &&
            (kind == Kind::unsoundOutput || kind == Kind::damagedContent ||
             kind == Kind::damagedPage || kind == Kind::outOfMemory ||
             kind == Kind::systemError || kind == Kind::other))
            return Failure(kind, target, failure.detail(), failure.arguments());
        return failure;
    } catch (const DamagedError &e) {
        return Failure(Kind::damagedContent, target, e.what());
    } catch (const MupdfError &e) {
        if (e.code() == FZ_ERROR_MEMORY)
            return Failure(Kind::outOfMemory, target, ranOut(e.what(), freeMemory()));
        if (e.code() == FZ_ERROR_GENERIC || e.code() == FZ_ERROR_SYNTAX)
            return Failure(Kind::damagedContent, target, e.what());
        return Failure(Kind::other, target, e.what());
    } catch (const OutOfMemory &e) {
        return Failure(Kind::outOfMemory, target, e.what());
    } catch (const std::bad_alloc &) {
        return Failure(Kind::outOfMemory, target, ranOut("", freeMemory()));
    } catch (const std::system_error &e) {
        if (e.code().category() != std::generic_category() &&
            e.code().category() != std::system_category())
            return Failure(Kind::other, target, e.what());
        if (e.code().value() == ENOMEM)
            return Failure(Kind::outOfMemory, target, e.what());
        // What it was doing is worth telling whoever helps.
        return Failure(Kind::systemError, target, e.what(), {std::to_string(e.code().value())});
    } catch (const std::exception &e) {
        return Failure(Kind::other, target, e.what());
    } catch (...) {
        return Failure(Kind::other, target, "原因不明");
    }
}
