// Button handlers of the page operations (split and delete pages are
// methods of App, declared with it).
#pragma once

class MainWindow;

// "  文档合并  ": asks for two PDFs and merges them at once.
void merges(MainWindow &window);
