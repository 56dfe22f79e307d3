// The buttons of split, delete pages and merge: prompts, choosers and the
// pending page-range command. The operations (page_ops.h) run in a worker.
#include "window/page_handlers.h"

#include "window/main_window.h"

void App::splits() { choosePending(1, "\n请在下面输入要拆分的始、末页\n"); }

void App::deletes() { choosePending(2, "\n请在下面输入要删除的始、末页\n"); }

void merges(MainWindow &window)
{
    window.load();
    window.append("请选择第一个文件\n\n");
    const std::string first = window.choosePdf();
    window.append("请选择第二个文件\n\n");
    const std::string second = window.choosePdf();
    window.append(window.run({"merge", {first, second}}));
}
