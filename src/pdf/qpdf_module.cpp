// The qpdf module: qpdf's reading of a PDF that MuPDF gives up on, written
// back as a plain PDF. Every exception stays in this file, turned into a
// result and qpdf's message.
#include "pdf/qpdf_module.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace
{
// The file's user password is set.
class NeedsPassword : public std::runtime_error
{
  public:
    NeedsPassword() : std::runtime_error("it is protected by a password") {}
};

// qpdf was refused memory: the rewrite stops.
class Refused : public std::runtime_error
{
  public:
    static constexpr const char *text = "qpdf was refused memory";
    Refused() : std::runtime_error(text) {}
};

// What the caller gave to follow the rewrite: the sink for its bytes, and the
// question whether qpdf has been refused memory.
struct Caller {
    KorvimoQpdfSink sink;
    KorvimoQpdfRefused refused;
    void *state;

    // Throws Refused once qpdf has been refused memory.
    void check() const
    {
        if (refused(state))
            throw Refused();
    }
};

// A qpdf output that hands its bytes to a sink, and stops the writing once
// the sink asks to or qpdf has been refused memory.
class SinkOutput final : public Pipeline
{
  public:
    explicit SinkOutput(const Caller &caller) : Pipeline("output", nullptr), caller_(caller) {}
    void write(unsigned char const *data, size_t length) override
    {
        caller_.check();
        if (stopped || !caller_.sink(caller_.state, data, length)) {
            stopped = true;
            throw std::runtime_error("the output stopped");
        }
    }
    void finish() override {}

    bool stopped = false;

  private:
    const Caller &caller_;
};
} // namespace

// qpdf's message, on one line.
static std::string qpdfMessage(std::string message)
{
    std::replace(message.begin(), message.end(), '\n', ' ');
    return "qpdf: " + message;
}

// qpdf takes every kid without /Kids for a page; one that says it is a node
// holds no page, as the program reads page trees. Such kids leave the tree
// before qpdf walks it.
static void dropEmptyNodes(QPDF &pdf)
{
    std::vector<QPDFObjectHandle> todo{pdf.getRoot().getKey("/Pages")};
    std::set<QPDFObjGen> seen;
    while (!todo.empty()) {
        QPDFObjectHandle node = todo.back();
        todo.pop_back();
        if (!node.isDictionary() || (node.isIndirect() && !seen.insert(node.getObjGen()).second))
            continue;
        QPDFObjectHandle kids = node.getKey("/Kids");
        for (int i = kids.isArray() ? kids.getArrayNItems() - 1 : -1; i >= 0; --i) {
            QPDFObjectHandle kid = kids.getArrayItem(i);
            if (kid.isDictionary() && !kid.hasKey("/Kids") &&
                kid.getKey("/Type").isNameAndEquals("/Pages"))
                kids.eraseItem(i);
            else
                todo.push_back(kid);
        }
    }
}

// The catalog's /Pages is the root of the page tree, as the program reads
// page trees. qpdf climbs from a root with a /Parent to the node at the top
// and takes what that holds, where a node without kids becomes a blank page
// that is not in the document: a root that is a node, with kids or without,
// loses its /Parent first. (From a page that stands where the root belongs,
// qpdf finds the tree it belongs to.)
static void keepRootInPlace(QPDF &pdf)
{
    QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
    if (!root.isDictionary())
        return;
    QPDFObjectHandle type = root.getKey("/Type");
    const bool node = root.getKey("/Kids").isArray()
                          ? !type.isNameAndEquals("/Page")
                          : type.isNameAndEquals("/Pages") ||
                                (type.isNull() && (root.hasKey("/Count") || root.hasKey("/Kids")));
    if (node)
        root.removeKey("/Parent");
}

// Reads `path` with qpdf and writes it back to `out`. qpdf's memory is bound
// by the caller; a step after which it has been refused some ends the
// rewrite, so that qpdf never goes on without it, and its objects go while
// the exception unwinds, when they may take what they need to go.
static void rewrite(const std::string &path, const Caller &caller, SinkOutput &out)
{
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(true);
    // The empty password is tried as the user and as the owner password.
    pdf.processFile(path.c_str(), "");
    caller.check();
    // An empty owner password opens the file to qpdf, but its author meant to
    // keep readers out with the user password.
    if (pdf.isEncrypted() && !pdf.userPasswordMatched())
        throw NeedsPassword();
    // qpdf's walk of the page tree mends what it can of it (a page whose
    // /Type is wrong, a loop, a direct page). The pages it finds make the
    // tree anew, one level deep, with the count MuPDF reads, each page
    // holding what it inherited from the nodes above it.
    keepRootInPlace(pdf);
    dropEmptyNodes(pdf);
    pdf.pushInheritedAttributesToPage();
    const std::vector<QPDFObjectHandle> pages = pdf.getAllPages();
    caller.check();
    if (pages.empty())
        throw std::runtime_error("no page found");
    QPDFObjectHandle tree = pdf.getRoot().getKey("/Pages");
    if (!tree.isIndirect()) {
        // Each page refers to its parent: the tree is an object of its own.
        tree = pdf.makeIndirectObject(tree);
        pdf.getRoot().replaceKey("/Pages", tree);
    }
    tree.replaceKey("/Kids", QPDFObjectHandle::newArray(pages));
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
    for (QPDFObjectHandle page : pages)
        page.replaceKey("/Parent", tree);
    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&out);
    writer.setPreserveEncryption(false);
    writer.setObjectStreamMode(qpdf_o_preserve);
    // Stream data is copied as it is (decrypted), never decoded: a
    // compressed bomb stays compressed.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    // The same file gives the same bytes every time.
    writer.setDeterministicID(true);
    writer.write();
    caller.check();
}

// `text` into `message`, cut to fit.
static void copyMessage(std::string_view text, char *message, std::size_t size)
{
    if (size == 0)
        return;
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(message, text.data(), length);
    message[length] = '\0';
}

extern "C" __attribute__((visibility("default"))) int
korvimo_qpdf_rewrite(const char *path, KorvimoQpdfSink sink, KorvimoQpdfRefused refused,
                     void *state, char *message, size_t message_size)
{
    const Caller caller{sink, refused, state};
    SinkOutput out(caller);
    int result = KORVIMO_QPDF_FAILED;
    std::string why;
    try {
        try {
            rewrite(path, caller, out);
            result = KORVIMO_QPDF_WRITTEN;
        } catch (const NeedsPassword &e) {
            result = KORVIMO_QPDF_NEEDS_PASSWORD;
            why = e.what();
        } catch (const QPDFExc &e) {
            if (e.getErrorCode() == qpdf_e_password) {
                result = KORVIMO_QPDF_NEEDS_PASSWORD;
                why = NeedsPassword().what();
            } else {
                why = qpdfMessage(e.getMessageDetail());
            }
        } catch (const std::bad_alloc &) {
            why = "qpdf ran out of memory";
        } catch (const std::exception &e) {
            why = qpdfMessage(e.what());
        } catch (...) {
            why = "qpdf failed";
        }
    } catch (...) {
        // Not even the message could be had.
        why.clear();
    }
    // qpdf may have caught the sink's stop or a refusal and thrown its own
    // exception, or gone on without the data.
    const char *stop = out.stopped      ? "the output stopped"
                       : refused(state) ? Refused::text
                                        : nullptr;
    if (stop)
        result = KORVIMO_QPDF_STOPPED;
    if (result != KORVIMO_QPDF_WRITTEN)
        copyMessage(stop          ? stop
                    : why.empty() ? "qpdf ran out of memory"
                                  : why.c_str(),
                    message, message_size);
    return result;
}
