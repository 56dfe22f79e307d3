#include "window/busy.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <atomic>
#include <exception>
#include <utility>

namespace
{

// Drops the user's input on its way to any window or widget of the program.
class InputDrop : public QObject
{
  public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Keys, mouse and wheel, touch and tablets, hovering, context menus.
        if (event->isInputEvent())
            return true;
        switch (event->type()) {
        case QEvent::InputMethod: // text from an input method, Chinese among it
        case QEvent::Leave:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            return true;
        case QEvent::Close: // the window manager's close button, refused
            event->ignore();
            return true;
        default:
            return false;
        }
    }
};

// Tells assistive technology that the window's busy state has changed.
void tellBusyChanged(QWidget &window)
{
    QAccessible::State changed;
    changed.busy = true;
    QAccessibleStateChangeEvent event(&window, changed);
    QAccessible::updateAccessibility(&event);
}

} // namespace

Waiter::Waiter() : thread_([this] { serve(); }) {}

Waiter::~Waiter()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Waiter::serve()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || job_; });
        if (!job_)
            return;
        const std::function<void()> job = std::exchange(job_, nullptr);
        lock.unlock();
        job();
        lock.lock();
    }
}

std::string Waiter::run(QWidget &window, const std::function<std::string()> &work)
{
    InputDrop drop;
    QCoreApplication::instance()->installEventFilter(&drop);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    busy_ = true;
    tellBusyChanged(window);
    struct Done {
        Waiter &waiter;
        QWidget &window;
        InputDrop &drop;
        ~Done()
        {
            // Input that reached the window system before the command ended is
            // taken in and dropped too.
            QGuiApplication::sync();
            QCoreApplication::instance()->removeEventFilter(&drop);
            QApplication::restoreOverrideCursor();
            waiter.busy_ = false;
            tellBusyChanged(window);
        }
    } done{*this, window, drop};

    std::string result;
    std::exception_ptr failure;
    std::atomic<bool> finished = false;
    QAbstractEventDispatcher *const dispatcher = QAbstractEventDispatcher::instance();
    {
        std::lock_guard lock(mutex_);
        job_ = [&, dispatcher] {
            try {
                result = work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Once this is set, run may return at any moment.
            finished = true;
            dispatcher->wakeUp();
        };
    }
    wake_.notify_one();
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (failure)
        std::rethrow_exception(failure);
    return result;
}
