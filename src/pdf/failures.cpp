// Any error an operation throws, as the failure the user reads.
#include "pdf/failures.h"

#include "pdf/bridge.h"
#include "shared/budget.h"
#include "shared/out_of_memory.h"

#include <cerrno>
#include <new>
#include <system_error>

// `failure`, told for `target` if it was found where the file was not known.
static Failure toldFor(const Failure &failure, const std::string &target)
{
    using Kind = Failure::Kind;
    // These kinds may be raised where the file is unknown, so an empty file() is filled with
    // `target`, while kind, detail and arguments carry over. A kind missing from the list goes
    // through unchanged even when it names no file.
    switch (failure.kind()) {
    case Kind::unsoundOutput:
    case Kind::damagedContent:
    case Kind::damagedPage:
    case Kind::scanTooLarge:
    case Kind::unrecognised:
    case Kind::outOfMemory:
    case Kind::pageTooLarge:
    case Kind::ranOutReadingPage:
    case Kind::ranOutReadingText:
    case Kind::ranOutStartingThread:
    case Kind::systemError:
    case Kind::other:
        if (failure.file().empty())
            return Failure(failure.kind(), target, failure.detail(), failure.arguments());
        break;
    default:
        break;
    }
    return failure;
}

// Rethrows the error so that the handlers can sort it by type. `error` must hold an exception,
// since rethrowing a null pointer is undefined. The first matching handler wins, so std::exception
// has to stay below std::bad_alloc and std::system_error, which derive from it.
Failure failureOf(std::exception_ptr error, const std::string &target)
{
    using Kind = Failure::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const Failure &failure) {
        return toldFor(failure, target);
    } catch (const DamagedError &e) {
        return Failure(Kind::damagedContent, target, e.what());
    } catch (const MupdfError &e) {
        if (e.code() == FZ_ERROR_MEMORY)
            return toldFor(ranOut(e.what(), freeMemory()), target);
        if (e.code() == FZ_ERROR_GENERIC || e.code() == FZ_ERROR_SYNTAX)
            return Failure(Kind::damagedContent, target, e.what());
        return Failure(Kind::other, target, e.what());
    } catch (const OutOfMemory &e) {
        return toldFor(e.failure(), target);
    } catch (const std::bad_alloc &) {
        return toldFor(ranOut("", freeMemory()), target);
    } catch (const std::system_error &e) {
        // Only these two categories hold errno values. An iostream failure, for example, carries
        // io_errc::stream, which is 1 and would otherwise pass for EPERM.
        if (e.code().category() != std::generic_category() &&
            e.code().category() != std::system_category())
            return Failure(Kind::other, target, e.what());
        // Tested before the general case, so that ENOMEM is told as memory running out and not as
        // a systemError with its number.
        if (e.code().value() == ENOMEM)
            return toldFor(ranOut(e.what(), freeMemory()), target);
        // What it was doing is worth telling whoever helps.
        return Failure(Kind::systemError, target, e.what(), {std::to_string(e.code().value())});
    } catch (const std::exception &e) {
        return Failure(Kind::other, target, e.what());
    } catch (...) {
        return Failure(Kind::other, target, "原因不明");
    }
}
