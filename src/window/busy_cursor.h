// The pointer shows a busy cursor while an operation runs. The operations run
// on the window's own thread, so the window takes no input meanwhile; the
// cursor tells the user so. Only the operation itself is wrapped, never a
// file dialog.
#pragma once

#include <QApplication>

#include <utility>

class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

// Runs an operation under the busy cursor and returns what it returns; the
// cursor is restored however the operation ends, a thrown failure included.
template <class Operation> auto whileBusy(Operation &&operation)
{
    BusyCursor busy;
    return std::forward<Operation>(operation)();
}
