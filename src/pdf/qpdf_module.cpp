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
#include <fstream>
#include <iterator>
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

// A qpdf output that hands its bytes to a sink, and stops the writing once
// the sink asks to.
class SinkOutput final : public Pipeline
{
  public:
    SinkOutput(KorvimoQpdfSink sink, void *state)
        : Pipeline("output", nullptr), sink_(sink), state_(state)
    {
    }
    void write(unsigned char const *data, size_t length) override
    {
        if (stopped || !sink_(state_, data, length)) {
            stopped = true;
            throw std::runtime_error("the output stopped");
        }
    }
    void finish() override {}

    bool stopped = false;

  private:
    KorvimoQpdfSink sink_;
    void *state_;
};

// A qpdf output that only counts the bytes, and throws once they pass a limit.
class Meter final : public Pipeline
{
  public:
    explicit Meter(std::size_t limit) : Pipeline("meter", nullptr), left_(limit) {}
    void write(unsigned char const *, size_t length) override
    {
        if (length > left_) {
            exceeded = true;
            throw std::length_error("past the limit");
        }
        left_ -= length;
    }
    void finish() override {}

    bool exceeded = false;

  private:
    std::size_t left_;
};
} // namespace

// Decodes into `meter` every cross-reference stream of the PDF at `path`.
// qpdf decodes such a stream whole, into memory, as it opens the file, before
// anything else can be measured. The streams are found by their bytes: each
// "stream" keyword after an "obj" one, whose dictionary's /Type is /XRef, is
// decoded by qpdf's own filters, as qpdf would, from a copy of its data in a
// scratch document. The file is read once from start to end: each search
// starts where the last stream's data ended.
static void meterCrossReferenceStreams(const std::string &path, Meter &meter)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string_view text(bytes);
    QPDF scratch;
    scratch.setSuppressWarnings(true);
    scratch.emptyPDF();
    const std::size_t none = std::string::npos;
    std::size_t done = 0; // where the last stream's data ends
    for (std::size_t keyword = text.find("stream"); keyword != none && !meter.exceeded;
         keyword = text.find("stream", keyword + 1)) {
        if (keyword < done || (keyword >= 3 && text.compare(keyword - 3, 3, "end") == 0))
            continue;
        const std::size_t object = text.substr(done, keyword - done).rfind("obj");
        if (object == none) {
            done = keyword;
            continue;
        }
        const std::string_view dictionary = text.substr(done + object + 3, keyword - done - object - 3);
        std::size_t start = keyword + 6;
        if (start < text.size() && text[start] == '\r')
            ++start;
        if (start < text.size() && text[start] == '\n')
            ++start;
        done = std::min(text.find("endstream", start), text.size());
        // A name may spell any of its characters as #xx.
        if (dictionary.find("/XRef") == none && dictionary.find('#') == none)
            continue;
        try {
            QPDFObjectHandle dict = QPDFObjectHandle::parse(&scratch, std::string(dictionary));
            if (!dict.isDictionary() || !dict.getKey("/Type").isNameAndEquals("/XRef"))
                continue;
            QPDFObjectHandle stream =
                scratch.newStream(std::string(text.substr(start, done - start)));
            for (const char *key : {"/Filter", "/DecodeParms"})
                if (dict.hasKey(key))
                    stream.getDict().replaceKey(key, dict.getKey(key));
            // The meter's exception stops the decoding; qpdf takes it for a
            // damaged stream.
            stream.pipeStreamData(&meter, 0, qpdf_dl_specialized, true);
        } catch (const std::exception &) {
        }
    }
}

// Decodes into `meter` every object stream of the PDF at `path`. qpdf
// decompresses an object stream whole, into memory, to read the objects in
// it. The streams are read by a reader of their own: reading objects in
// another order than the walk of the pages does can change what qpdf's
// recovery makes of a damaged file. Any other damage is left to the reader
// that goes on.
static void meterObjectStreams(const std::string &path, Meter &meter)
{
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.setAttemptRecovery(true);
        pdf.processFile(path.c_str(), "");
        std::set<int> streams;
        for (const auto &entry : pdf.getXRefTable())
            if (entry.second.getType() == 2)
                streams.insert(entry.second.getObjStreamNumber());
        for (int number : streams) {
            QPDFObjectHandle stream = pdf.getObject(number, 0);
            if (stream.isStream())
                stream.pipeStreamData(&meter, 0, qpdf_dl_specialized, true);
            if (meter.exceeded)
                break;
        }
    } catch (const std::exception &) {
    }
}

// Throws if the streams that qpdf decodes whole into memory, whatever is
// done with the file, expand to more than `limit` bytes in all: its
// cross-reference and object streams. A small file can hold gigabytes that
// way.
static void checkExpandedStreams(const std::string &path, std::size_t limit)
{
    Meter meter(limit);
    meterCrossReferenceStreams(path, meter);
    if (!meter.exceeded)
        meterObjectStreams(path, meter);
    if (meter.exceeded)
        throw std::runtime_error("its cross-reference and object streams expand to more than " +
                                 std::to_string(limit >> 20) + " MiB");
}

// qpdf's message, on one line.
static std::string qpdfMessage(std::string message)
{
    std::replace(message.begin(), message.end(), '\n', ' ');
    return "qpdf: " + message;
}

// Reads `path` with qpdf and writes it back to `out`.
static void rewrite(const std::string &path, std::size_t expandedLimit, Pipeline &out)
{
    checkExpandedStreams(path, expandedLimit);
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.setAttemptRecovery(true);
    // The empty password is tried as the user and as the owner password.
    pdf.processFile(path.c_str(), "");
    // An empty owner password opens the file to qpdf, but its author meant to
    // keep readers out with the user password.
    if (pdf.isEncrypted() && !pdf.userPasswordMatched())
        throw NeedsPassword();
    // qpdf's walk of the page tree mends what it can of it (a page whose
    // /Type is wrong, a loop, a direct page). The pages it finds make the
    // tree anew, one level deep, with the count MuPDF reads, each page
    // holding what it inherited from the nodes above it.
    pdf.pushInheritedAttributesToPage();
    const std::vector<QPDFObjectHandle> pages = pdf.getAllPages();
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
}

// `text` into `message`, cut to fit.
static void copyMessage(const std::string &text, char *message, std::size_t size)
{
    if (size == 0)
        return;
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(message, text.data(), length);
    message[length] = '\0';
}

extern "C" __attribute__((visibility("default"))) int
korvimo_qpdf_rewrite(const char *path, size_t expanded_limit, KorvimoQpdfSink sink, void *state,
                     char *message, size_t message_size)
{
    SinkOutput out(sink, state);
    int result = KORVIMO_QPDF_FAILED;
    std::string why;
    try {
        rewrite(path, expanded_limit, out);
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
    // qpdf may have caught the sink's stop and thrown its own exception, or
    // gone on without the data.
    if (out.stopped) {
        result = KORVIMO_QPDF_STOPPED;
        why = "the output stopped";
    }
    if (result != KORVIMO_QPDF_WRITTEN)
        copyMessage(why, message, message_size);
    return result;
}
