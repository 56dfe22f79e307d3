// Button handlers of the conversions (pages to PNG is a method of App,
// declared with it).
#pragma once

class MainWindow;

// "PDF转word": asks for a PDF and writes its text at once.
void PDF2word(MainWindow &window);

// " 图片转PDF ": asks for a folder and gathers its images into one PDF.
void Pic2PDF(MainWindow &window);
