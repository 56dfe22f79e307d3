// While a command works, its worker process does the document work and the
// window waits for it on a thread of its own. The window's thread goes on
// handling the window's events meanwhile, so the window redraws and answers
// the window manager, but it takes no input: every mouse, key, touch, drop
// and close event is dropped, those that arrived during the command too when
// it ends, so nothing the user did meanwhile acts afterwards. The pointer
// shows a busy cursor over the window, and the window's accessible state
// says busy. Only the wait is done so, never a file dialog.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class QWidget;

class Waiter
{
  public:
    Waiter();
    // Ends the waiting thread, and with it the workers it started.
    ~Waiter();
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    // Runs `work` on the waiting thread while this thread, the window's,
    // handles the events of `window` but its input, as above. Returns what
    // `work` returned, or throws what it threw.
    std::string run(QWidget &window, const std::function<std::string()> &work);

    // Whether a command's work is under way.
    bool busy() const { return busy_; }

  private:
    void serve();

    bool busy_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool stop_ = false;
    // Last, so that it starts once the rest is made. It lives as long as the
    // window: a worker is tied to the thread that started it and dies with it.
    std::thread thread_;
};
