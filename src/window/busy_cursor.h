// The pointer shows a busy cursor while a command works. The window waits
// for its worker on the window's own thread, so it takes no input meanwhile;
// the cursor tells the user so. Only the wait is wrapped, never a file dialog.
#pragma once

#include <QApplication>

class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};
