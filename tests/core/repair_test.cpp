// PDF files that MuPDF by itself cannot open or finds no page in, and that
// qpdf reads: every command works on the pages qpdf finds.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "pdf/qpdf_repair.h"
#include "shared/deflate.h"
#include "shared/failure.h"
#include "shared/heap_limit.h"
#include "testkit/qpdf_probe.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Whether MuPDF by itself opens `path` with the empty password and loads its
// first page.
static bool mupdfAloneFindsAPage(const std::string &path)
{
    Context ctx;
    try {
        Document doc(ctx, call(ctx, [&] { return fz_open_document(ctx, path.c_str()); }));
        if (call(ctx, [&] { return fz_needs_password(ctx, doc.get()); }) &&
            !call(ctx, [&] { return fz_authenticate_password(ctx, doc.get(), ""); }))
            return false;
        if (countPages(ctx, doc.get()) == 0)
            return false;
        Page page(ctx, call(ctx, [&] { return fz_load_page(ctx, doc.get(), 0); }));
        return true;
    } catch (const MupdfError &) {
        return false;
    }
}

// The objects of a PDF whose page i shows "Page i", as writeNumberedPdf draws
// it: 1 the catalog, 2 the content of page 1, 3 the page tree, 4 the font,
// 5 page 1, then each further page and its content.
static std::vector<std::string> numberedObjects(int pages)
{
    auto content = [](int i) {
        const std::string draw = "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(i) + ") Tj ET";
        return "<</Length " + std::to_string(draw.size()) + ">>\nstream\n" + draw + "\nendstream";
    };
    auto page = [](std::size_t contents) {
        return "<</Type /Page /Parent 3 0 R /MediaBox [0 0 595 842] /Contents " +
               std::to_string(contents) + " 0 R /Resources <</Font <</F1 4 0 R>>>>>>";
    };
    std::vector<std::string> objects = {"<</Type /Catalog /Pages 3 0 R>>", content(1), "",
                                        "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
                                        page(2)};
    std::string kids = "5 0 R";
    for (int i = 2; i <= pages; ++i) {
        kids += " " + std::to_string(objects.size() + 1) + " 0 R";
        objects.push_back(page(objects.size() + 2));
        objects.push_back(content(i));
    }
    objects[2] = "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + ">>";
    return objects;
}

// Replaces the one `from` in the file at `path` with `to`.
static void replaceOnce(const std::string &path, const std::string &from, const std::string &to)
{
    std::string bytes = readFile(path);
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
    writeFile(path, bytes.replace(at, from.size(), to));
}

// Writes `objects` as writeObjectsPdf does, then an update whose
// cross-reference section names itself as the one before, holding object 2
// again.
static void writeLoopingXref(const std::string &path, const std::vector<std::string> &objects)
{
    writeObjectsPdf(path, objects);
    std::string bytes = readFile(path);
    const std::size_t object = bytes.size();
    bytes += "2 0 obj\n" + objects[1] + "\nendobj\n";
    const std::size_t xref = bytes.size();
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", object);
    bytes += "xref\n0 1\n0000000000 65535 f \n2 1\n" + std::string(entry) + "trailer\n<</Size " +
             std::to_string(objects.size() + 1) + " /Root 1 0 R /Prev " + std::to_string(xref) +
             ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    writeFile(path, bytes);
}

// A damaged file of three numbered pages and how it is made.
struct Damage {
    const char *name;
    std::function<void(const std::string &path)> write;
};

static const Damage damages[] = {
    // MuPDF takes the key for 40 bits long, the default, and cannot decrypt.
    {"an empty user password and no key length",
     [](const std::string &path) {
         writeProtectedPdf(path, 3, "", "owner", Cipher::Rc4_128);
         replaceOnce(path, "/Length 128", "/Wength 128");
     }},
    // MuPDF refuses the file as soon as it reads the length.
    {"an empty user password and a key length that cannot be",
     [](const std::string &path) {
         writeProtectedPdf(path, 3, "", "owner", Cipher::Rc4_128);
         replaceOnce(path, "/Length 128", "/Length 136");
     }},
    // MuPDF's repair reads past the stream up to the next one's endstream,
    // and loses the page tree and the first page between them.
    {"a stream without endstream and a lost cross-reference table",
     [](const std::string &path) {
         std::vector<std::string> objects = numberedObjects(3);
         objects[1].erase(objects[1].rfind("\nendstream"));
         writeObjectsPdf(path, objects);
         const std::string bytes = readFile(path);
         const std::size_t at = bytes.rfind("startxref\n") + 10;
         writeFile(path, bytes.substr(0, at) + "999999\n%%EOF\n");
     }},
    // An update whose cross-reference section names itself as the one before:
    // MuPDF stops at the loop and finds only the object of the update.
    {"a cross-reference table that loops",
     [](const std::string &path) { writeLoopingXref(path, numberedObjects(3)); }},
    // The same, with a node without kids among the pages, which qpdf would
    // take for a blank page.
    {"a cross-reference table that loops, and a node without kids",
     [](const std::string &path) {
         std::vector<std::string> objects = numberedObjects(3);
         objects.push_back("<</Type /Pages /Parent 3 0 R /Count 0>>");
         objects[2].replace(objects[2].find("/Kids [") + 7, 0,
                            std::to_string(objects.size()) + " 0 R ");
         writeLoopingXref(path, objects);
     }},
};

TEST(Repair, EveryCommandGetsThePagesQpdfFinds)
{
    TempDir reference;
    writeObjectsPdf(reference / "plain.pdf", numberedObjects(3));
    PDF_Pic(reference / "plain.pdf", 1, 3);
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        TempDir dir;
        const std::string in = dir / "damaged.pdf";
        damage.write(in);
        ASSERT_FALSE(mupdfAloneFindsAPage(in));
        ASSERT_TRUE(qpdfOpensWithEmptyPassword(in));

        split(in, 2, 3);
        EXPECT_EQ(pageTexts(dir / "damaged(拆分).pdf"), (Names{"Page 2", "Page 3"}));
        delete_(in, 2, 2);
        EXPECT_EQ(pageTexts(dir / "damaged(new).pdf"), (Names{"Page 1", "Page 3"}));
        writeNumberedPdf(dir / "other.pdf", 1, "Other");
        merge(in, dir / "other.pdf");
        EXPECT_EQ(pageTexts(dir / "damaged(合并).pdf"),
                  (Names{"Page 1", "Page 2", "Page 3", "Other 1"}));
        merge(dir / "other.pdf", in);
        EXPECT_EQ(pageTexts(dir / "other(合并).pdf"),
                  (Names{"Other 1", "Page 1", "Page 2", "Page 3"}));
        // One thread, and several that each open the file for themselves.
        // The file is repaired once for all of them.
        for (int threads : {1, 3}) {
            const std::size_t passes = qpdfPasses();
            pdfToword(in, threads);
            EXPECT_EQ(readFile(dir / "damaged.doc"), "Page 1\n\nPage 2\n\nPage 3\n\n");
            EXPECT_EQ(qpdfPasses() - passes, 1u) << threads << " threads";
        }
        PDF_Pic(in, 1, 3);
        for (int page = 1; page <= 3; ++page) {
            const std::string png = "第" + std::to_string(page) + "页.png";
            EXPECT_EQ(readImage(dir / ("damaged" + png)).samples,
                      readImage(reference / ("plain" + png)).samples)
                << png;
        }
        // The repaired copy is held in memory: nothing is written beside the
        // input but the commands' outputs.
        EXPECT_EQ(listFolder(dir.path()),
                  (Names{"damaged(new).pdf", "damaged(合并).pdf", "damaged(拆分).pdf",
                         "damaged.doc", "damaged.pdf", "damaged第1页.png", "damaged第2页.png",
                         "damaged第3页.png", "other(合并).pdf", "other.pdf"}));
        // A PDF among the images is taken page by page.
        TempDir folder;
        fs::copy_file(in, folder / "damaged.pdf");
        pic2pdf2(folder / "*");
        EXPECT_EQ(pageTexts(folder / "Image.pdf"), (Names{"Page 1", "Page 2", "Page 3"}));
        EXPECT_EQ(listFolder(folder.path()), (Names{"Image.pdf", "damaged.pdf"}));
    }
}

TEST(Repair, AFileNeitherReaderOpensIsRefusedWithBothMessages)
{
    TempDir dir;
    const std::string in = dir / "junk.pdf";
    writeFile(in, "%PDF-1.7\nnothing that is an object\n%%EOF\n");
    for (const auto &command : std::vector<std::function<std::string()>>{
             [&] { return split(in, 1, 1); }, [&] { return pdfToword(in); }}) {
        try {
            command();
            ADD_FAILURE() << "a command succeeded";
        } catch (const std::exception &e) {
            const std::string message = e.what();
            const std::string head = "无法打开 junk.pdf：文件已损坏，也无法修复（";
            EXPECT_EQ(message.substr(0, head.size()), head);
            EXPECT_NE(message.find("; qpdf: "), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
    EXPECT_EQ(listFolder(dir.path()), (Names{"junk.pdf"}));
}

// `data` compressed with zlib's format.
static std::string deflated(const std::string &data)
{
    const std::vector<unsigned char> packed =
        zlibCompress(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return std::string(packed.begin(), packed.end());
}

// How writeObjectStreamPdf packs a PDF of one page.
struct Packing {
    // Spaces after the object stream's objects, zero bytes after the rows of
    // the cross-reference stream: a few KiB in the file either way.
    std::size_t objectPadding = 0, xrefPadding = 0;
    std::string xrefType = "/XRef";
    // More entries of the catalog and of the cross-reference stream.
    std::string catalogExtra{}, xrefExtra{};
    // The cross-reference stream's data flated twice, and cut off: a few KiB
    // that expand to a MiB, and then to `xrefPadding` bytes.
    bool twice = false;
};

// `rows` and `zeros` zero bytes compressed in zlib's format as a stream cut
// off before its end, which any reader decodes as far as it goes: each MiB
// of zeros is compressed anew, to the same bytes, so a GiB is quick to make.
static std::string deflatedZeros(const std::string &rows, std::size_t zeros)
{
    z_stream z{};
    deflateInit(&z, 9);
    std::string out;
    auto add = [&](const std::string &in) {
        std::string chunk(compressBound(in.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        z.avail_in = uInt(in.size());
        z.next_out = reinterpret_cast<Bytef *>(chunk.data());
        z.avail_out = uInt(chunk.size());
        deflate(&z, Z_FULL_FLUSH);
        chunk.resize(chunk.size() - z.avail_out);
        return chunk;
    };
    out = add(rows);
    const std::string mebibyte = add(std::string(1 << 20, '\0'));
    for (std::size_t i = 1 << 20; i <= zeros; i += 1 << 20)
        out += mebibyte;
    deflateEnd(&z);
    return out;
}

// Writes a PDF of one page whose catalog and page tree lie in an object
// stream, its cross-reference table in a compressed stream, packed as
// `packing` says.
static void writeObjectStreamPdf(const std::string &path, const Packing &packing)
{
    const std::string objects = "<</Type /Catalog /Pages 2 0 R" + packing.catalogExtra +
                                ">> <</Type /Pages /Kids [4 0 R] /Count 1>>";
    const std::string header = "1 0 2 " + std::to_string(objects.find(">> ") + 3) + " ";
    const std::string packed = deflated(header + objects + std::string(packing.objectPadding, ' '));
    std::string pdf = "%PDF-1.5\n";
    std::vector<std::size_t> offsets;
    offsets.push_back(pdf.size());
    pdf += "3 0 obj\n<</Type /ObjStm /N 2 /First " + std::to_string(header.size()) +
           " /Filter /FlateDecode /Length " + std::to_string(packed.size()) + ">>\nstream\n" +
           packed + "\nendstream\nendobj\n";
    offsets.push_back(pdf.size());
    pdf += "4 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200]>>\nendobj\n";
    offsets.push_back(pdf.size());
    // Rows of the cross-reference stream: type, offset or object stream, index.
    std::string rows;
    auto row = [&](int type, std::size_t field, int index) {
        rows += char(type);
        for (int shift = 24; shift >= 0; shift -= 8)
            rows += char((field >> shift) & 0xff);
        rows += char(index);
    };
    row(0, 0, 0);
    row(2, 3, 0);
    row(2, 3, 1);
    for (std::size_t offset : offsets)
        row(1, offset, 0);
    const std::string table = packing.twice
                                  ? deflated(deflatedZeros(rows, packing.xrefPadding))
                                  : deflated(rows + std::string(packing.xrefPadding, '\0'));
    pdf += "5 0 obj\n<</Type " + packing.xrefType + " /Size 6 /W [1 4 1] /Root 1 0 R" +
           packing.xrefExtra + " /Filter " +
           (packing.twice ? "[/FlateDecode /FlateDecode]" : "/FlateDecode") + " /Length " +
           std::to_string(table.size()) + ">>\nstream\n" + table + "\nendstream\nendobj\n";
    pdf += "startxref\n" + std::to_string(offsets.back()) + "\n%%EOF\n";
    writeFile(path, pdf);
}

TEST(Repair, QpdfsMemoryIsBoundedHoweverTheFileIsArranged)
{
    // qpdf holds each cross-reference and object stream whole in memory: 16
    // MiB that take a few KiB in the file, or a GiB, behind words that a scan
    // of the bytes would take for keywords.
    const std::size_t mebibyte = 1 << 20;
    const struct {
        const char *name;
        Packing packing;
        bool fitsLargerLimit;
    } cases[] = {
        {"object stream", {.objectPadding = 16 * mebibyte}, true},
        {"cross-reference stream", {.xrefPadding = 16 * mebibyte}, true},
        {"cross-reference stream whose type is spelled with #",
         {.xrefPadding = 16 * mebibyte, .xrefType = "/X#52e#66"},
         true},
        {"the word stream in a string of the catalog",
         {.xrefPadding = 16 * mebibyte, .catalogExtra = " /Note (stream)"},
         true},
        {"the word obj in a string of the cross-reference stream",
         {.xrefPadding = 16 * mebibyte, .xrefExtra = " /Note (obj endobj 9 0 obj)"},
         true},
        {"a cross-reference stream flated twice, a GiB of it",
         {.xrefPadding = 1024 * mebibyte, .catalogExtra = " /Note (stream)", .twice = true},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "packed.pdf";
        writeObjectStreamPdf(in, c.packing);
        std::string out;
        const QpdfSink sink = [&](const unsigned char *data, std::size_t length) {
            out.append(reinterpret_cast<const char *>(data), length);
        };
        if (HeapLimit::enforced()) {
            try {
                rewriteThroughQpdf(in, 8 * mebibyte, sink);
                ADD_FAILURE() << "qpdf read the streams";
            } catch (const Failure &e) {
                EXPECT_STREQ(e.what(), "无法打开 packed.pdf：文件已损坏，修复它需要超过 8 MB "
                                       "内存，无法修复");
            }
            EXPECT_TRUE(out.empty());
        }
        if (!c.fitsLargerLimit)
            continue;
        // Given the memory, qpdf writes the file back.
        rewriteThroughQpdf(in, 256 * mebibyte, sink);
        EXPECT_EQ(out.substr(0, 5), "%PDF-");
        writeFile(dir / "written.pdf", out);
        EXPECT_EQ(pageCount(dir / "written.pdf"), 1);
    }
}

TEST(Repair, AHeapLimitBindsItsOwnThreadOnly)
{
    if (!HeapLimit::enforced())
        GTEST_SKIP() << "this build's allocator is not the program's";
    // A thread past its limit, then this one, then that one again.
    std::atomic<int> step = 0;
    bool refusedBeyond = false, refusedAfter = false, exceeded = false;
    std::thread bound([&] {
        {
            const HeapLimit limit(1 << 20);
            auto kept = std::make_unique<char[]>(512 << 10);
            try {
                auto more = std::make_unique<char[]>(768 << 10);
            } catch (const std::bad_alloc &) {
                refusedBeyond = true;
            }
            // Once refused, always refused, however little is asked.
            try {
                auto little = std::make_unique<char[]>(16);
            } catch (const std::bad_alloc &) {
                refusedAfter = true;
            }
            exceeded = limit.exceeded();
            step = 1;
            while (step != 2)
                std::this_thread::yield();
        }
        auto free = std::make_unique<char[]>(64 << 20);
    });
    while (step != 1)
        std::this_thread::yield();
    auto unbound = std::make_unique<char[]>(64 << 20);
    step = 2;
    bound.join();
    EXPECT_TRUE(refusedBeyond);
    EXPECT_TRUE(refusedAfter);
    EXPECT_TRUE(exceeded);
}
