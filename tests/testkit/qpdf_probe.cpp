// What qpdf makes of a file. Apart from testkit.cpp: qpdf's Buffer class and
// the MuPDF bridge's Buffer handle cannot be seen from one file.
#include "testkit/qpdf_probe.h"

#include <qpdf/QPDF.hh>

#include <exception>

bool qpdfOpensWithEmptyPassword(const std::string &path)
{
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(path.c_str(), "");
        return !pdf.getAllPages().empty();
    } catch (const std::exception &) {
        return false;
    }
}
