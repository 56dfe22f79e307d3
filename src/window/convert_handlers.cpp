// The buttons of the conversions: prompts, choosers and, for the rendering
// to PNG, the pending page-range command. The operations (conversions.h)
// run in a worker.
#include "window/convert_handlers.h"

#include "window/main_window.h"

void App::PDF2Pic() { choosePending(3, "\n请在下面输入要转换的始、末页\n"); }

void PDF2word(MainWindow &window)
{
    window.load();
    window.append("请选择文件\n\n");
    const std::string doc = window.choosePdf();
    window.append(window.run({"pdfToword", {doc}}));
}

void Pic2PDF(MainWindow &window)
{
    window.load();
    window.append("使用介绍：\n你需要把转换的图片放在一个新建的目录下,程序会按名称进行排序转换成PDF文件");
    window.append("\n\n请选择文件夹\n\n");
    const std::string folder = window.chooseFolder();
    // A cancelled chooser ends the command: nothing outside the chosen folder
    // is ever read.
    if (folder.empty())
        return;
    const std::string pattern = folder + (folder.back() == '/' ? "*" : "/*");
    window.append(window.run({"pic2pdf2", {pattern}}));
}
