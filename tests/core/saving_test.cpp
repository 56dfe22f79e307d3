// What a saved PDF holds and how: only what its trailer reaches, its small
// objects in object streams, what was stored raw deflated, filtered streams
// as they were, one copy of what is the same, and a header of the right
// version. Every output is read back object by object with MuPDF and checked
// by qpdf.
#include "convert/conversions.h"
#include "pages/page_ops.h"
#include "pdf/bridge.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{

// An object of a PDF as MuPDF reads it back.
struct Stored {
    int num = 0;
    bool packed = false; // in an object stream
    std::string text;    // the object, or a stream's dictionary
    bool stream = false;
    std::string raw, decoded;
};

std::string bufferText(fz_context *ctx, fz_buffer *buffer)
{
    unsigned char *data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
    std::string text(reinterpret_cast<char *>(data), size);
    fz_drop_buffer(ctx, buffer);
    return text;
}

std::vector<Stored> storedObjects(const std::string &path)
{
    Context ctx;
    Document file(ctx, call(ctx, [&] { return fz_open_document(ctx, path.c_str()); }));
    pdf_document *doc = pdf_document_from_fz_document(ctx, file.get());
    std::vector<Stored> objects;
    for (int num = 1, n = pdf_xref_len(ctx, doc); num < n; ++num) {
        PdfObject obj(ctx, call(ctx, [&] { return pdf_load_object(ctx, doc, num); }));
        if (!obj || pdf_is_null(ctx, obj.get()))
            continue;
        pdf_obj *type = pdf_dict_get(ctx, obj.get(), PDF_NAME(Type));
        if (pdf_name_eq(ctx, type, PDF_NAME(ObjStm)) || pdf_name_eq(ctx, type, PDF_NAME(XRef)))
            continue;
        Stored stored;
        stored.num = num;
        stored.packed = pdf_get_xref_entry_no_null(ctx, doc, num)->type == 'o';
        std::size_t length = 0;
        char *text =
            call(ctx, [&] { return pdf_sprint_obj(ctx, nullptr, 0, &length, obj.get(), 1, 0); });
        stored.text.assign(text, length);
        fz_free(ctx, text);
        if (call(ctx, [&] { return pdf_obj_num_is_stream(ctx, doc, num); })) {
            stored.stream = true;
            stored.raw = bufferText(
                ctx, call(ctx, [&] { return pdf_load_raw_stream_number(ctx, doc, num); }));
            stored.decoded =
                bufferText(ctx, call(ctx, [&] { return pdf_load_stream_number(ctx, doc, num); }));
        }
        objects.push_back(std::move(stored));
    }
    return objects;
}

bool passesQpdfCheck(const std::string &path)
{
    return std::system(("qpdf --check '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

std::string stream(const std::string &dict, const std::string &data)
{
    return "<<" + dict + "/Length " + std::to_string(data.size()) + ">>stream\n" + data +
           "\nendstream";
}

std::string deflated(const std::string &data, int level)
{
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size,
              reinterpret_cast<const Bytef *>(data.data()), data.size(), level);
    out.resize(size);
    return out;
}

// The font program of one of MuPDF's own fonts, in the compact format.
std::string fontProgram(const char *name)
{
    Context ctx;
    int size = 0;
    const unsigned char *data = fz_lookup_base14_font(ctx, name, &size);
    return {reinterpret_cast<const char *>(data), std::size_t(size)};
}

} // namespace

// Split, delete and merge each write a file of their own from the same
// source: a page whose content is stored raw and that draws an image stored
// behind an ASCII filter, a second page with content of its own, and an
// object that nothing refers to. The objects that are not streams go into
// object streams.
TEST(Save, RawStreamsAreDeflatedFilteredOnesKeptAndUnreachedOnesGone)
{
    std::string drawing = "q 100 0 0 100 50 50 cm /Im Do Q\n";
    for (int i = 0; i < 100; ++i)
        drawing += "0 0 m 300 " + std::to_string(i) + " l S\n";
    const std::string hexImage = "00FF FF00>";
    // Enough objects of other kinds (graphics states) for an object stream
    // to pay.
    std::string states;
    for (int i = 0; i < 150; ++i)
        states += "/G" + std::to_string(i) + " " + std::to_string(9 + i) + " 0 R";
    std::vector<std::string> objects = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 5 0 R"
        "/Resources<</XObject<</Im 6 0 R>>/ExtGState<<" +
            states + ">>>>>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 7 0 R>>",
        stream("", drawing),
        stream("/Type/XObject/Subtype/Image/Width 2/Height 2/ColorSpace"
               "/DeviceGray/BitsPerComponent 8/Filter/ASCIIHexDecode",
               hexImage),
        stream("", "% only page two\n0 0 m 10 10 l S"),
        stream("", "% nothing refers to this")};
    for (int i = 0; i < 150; ++i)
        objects.push_back("<</Type/ExtGState/LW " + std::to_string(i) + ">>");
    TempDir dir;
    const std::string in = dir / "in.pdf";
    writeObjectsPdf(in, objects);
    const std::vector<Image> before = {renderPage(in, 0), renderPage(in, 1)};

    struct Case {
        const char *what;
        std::function<void()> run;
        std::string out;
        std::vector<int> pages; // the source pages (from 0) that it holds
    };
    const std::vector<Case> cases = {
        {"split", [&] { split(in, 1, 2); }, dir / "in(拆分).pdf", {0, 1}},
        {"delete", [&] { delete_(in, 2, 2); }, dir / "in(new).pdf", {0}},
        {"merge", [&] { merge(in, in); }, dir / "in(合并).pdf", {0, 1, 0, 1}},
    };
    for (const Case &c : cases) {
        c.run();
        const std::vector<Stored> objects = storedObjects(c.out);
        int drawings = 0, images = 0;
        for (const Stored &o : objects) {
            EXPECT_EQ(o.packed, !o.stream) << c.what << ": " << o.text;
            EXPECT_EQ(o.decoded.find("nothing refers"), std::string::npos) << c.what;
            if (o.decoded == drawing) {
                ++drawings;
                EXPECT_NE(o.text.find("/Filter/FlateDecode"), std::string::npos) << c.what;
                EXPECT_LT(o.raw.size(), drawing.size() / 4) << c.what;
            }
            if (o.text.find("/ASCIIHexDecode") != std::string::npos) {
                ++images;
                EXPECT_EQ(o.raw, hexImage) << c.what;
            }
        }
        // Once each, even where a merge holds the page twice; what only the
        // deleted page drew is gone with it.
        EXPECT_EQ(drawings, 1) << c.what;
        EXPECT_EQ(images, 1) << c.what;
        bool pageTwo = false;
        for (const Stored &o : objects)
            pageTwo = pageTwo || o.decoded.find("only page two") != std::string::npos;
        EXPECT_EQ(pageTwo, c.pages.size() != 1) << c.what;
        ASSERT_EQ(pageCount(c.out), int(c.pages.size())) << c.what;
        for (std::size_t i = 0; i < c.pages.size(); ++i)
            EXPECT_TRUE(renderPage(c.out, int(i)).samples == before[c.pages[i]].samples) << c.what;
        EXPECT_EQ(readFile(c.out).substr(0, 9), "%PDF-1.7\n") << c.what;
        EXPECT_TRUE(passesQpdfCheck(c.out)) << c.what;
    }
}

// Two fonts embedded in a document: merged with itself, with a copy that
// stores them another way (one raw, one deflated harder), and gathered with
// that copy by images to PDF, the new PDF holds each font once, and both
// still show.
TEST(Save, MergedDocumentsShareTheirFontsOnce)
{
    const std::string sans = fontProgram("Helvetica"), serif = fontProgram("Times-Roman");
    ASSERT_FALSE(sans.empty());
    ASSERT_FALSE(serif.empty());
    auto write = [](const std::string &path, const std::string &sansFile,
                    const std::string &serifFile) {
        auto font = [](const char *name, int descriptor) {
            return std::string("<</Type/Font/Subtype/Type1/BaseFont/") + name + "/FontDescriptor " +
                   std::to_string(descriptor) + " 0 R>>";
        };
        auto descriptor = [](const char *name, int file) {
            return std::string("<</Type/FontDescriptor/FontName/") + name +
                   "/Flags 32/FontBBox[-200 -300 1200 1000]/ItalicAngle 0/Ascent 700"
                   "/Descent -200/CapHeight 700/StemV 80/FontFile3 " +
                   std::to_string(file) + " 0 R>>";
        };
        writeObjectsPdf(path,
                        {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Count 1/Kids[3 0 R]>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Contents 4 0 R"
                         "/Resources<</Font<</A 5 0 R/B 6 0 R>>>>>>",
                         stream("", "BT /A 24 Tf 20 120 Td (Sans) Tj /B 24 Tf 0 -60 Td "
                                    "(Serif) Tj ET"),
                         font("NimbusSans", 7), font("NimbusRoman", 8), descriptor("NimbusSans", 9),
                         descriptor("NimbusRoman", 10), sansFile, serifFile});
    };
    TempDir dir;
    const std::string one = dir / "one.pdf", other = dir / "other.pdf";
    write(one, stream("/Subtype/Type1C/Filter/FlateDecode", deflated(sans, 1)),
          stream("/Subtype/Type1C", serif));
    write(other, stream("/Subtype/Type1C", sans),
          stream("/Subtype/Type1C/Filter/FlateDecode", deflated(serif, 9)));
    // Images to PDF gathers both documents from a folder.
    const std::string folder = dir / "folder";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(one, folder + "/1.pdf");
    std::filesystem::copy_file(other, folder + "/2.pdf");
    struct Case {
        std::function<void()> run;
        std::string out, second;
    };
    const Case cases[] = {
        {[&] { merge(one, one); }, dir / "one(合并).pdf", one},
        {[&] { merge(one, other); }, dir / "one(合并).pdf", other},
        {[&] { pic2pdf2(folder + "/*"); }, folder + "/Image.pdf", other},
    };
    for (const Case &c : cases) {
        c.run();
        std::vector<std::string> fonts;
        for (const Stored &o : storedObjects(c.out))
            if (o.text.find("/Type1C") != std::string::npos)
                fonts.push_back(o.decoded == sans ? "sans" : o.decoded == serif ? "serif" : "?");
        EXPECT_EQ(fonts, (std::vector<std::string>{"sans", "serif"})) << c.out;
        EXPECT_EQ(pageTexts(c.out), (std::vector<std::string>{"Sans\n\nSerif", "Sans\n\nSerif"}))
            << c.out;
        EXPECT_TRUE(renderPage(c.out, 1).samples == renderPage(c.second, 0).samples) << c.out;
        EXPECT_TRUE(passesQpdfCheck(c.out)) << c.out;
    }
}

// A file is of its documents' version, and of 1.5 where it uses object
// streams: a small one, whose cross-reference table is shorter than object
// and cross-reference streams, stays at its own version. Split, delete and
// merge each write the file of a source of each version.
TEST(Save, TheHeaderGivesTheVersionTheFileNeeds)
{
    struct Case {
        const char *source;
        int objects; // graphics states besides the pages
        bool packed; // whether a split's objects go into object streams
    };
    const Case cases[] = {
        {"1.3", 0, false}, {"1.3", 150, true}, {"1.6", 150, true},
        {"2.0", 0, false}, {"2.0", 150, true},
    };
    TempDir dir;
    const std::string in = dir / "in.pdf";
    for (const Case &c : cases) {
        std::string states;
        std::vector<std::string> objects = {"<</Type/Catalog/Pages 2 0 R>>",
                                            "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]>>", "",
                                            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>>"};
        for (int i = 0; i < c.objects; ++i) {
            states += "/G" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R";
            objects.push_back("<</Type/ExtGState/LW " + std::to_string(i) + ">>");
        }
        objects[2] = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]/Resources<</ExtGState<<" +
                     states + ">>>>>>";
        writeObjectsPdf(in, objects);
        std::string bytes = readFile(in);
        bytes.replace(5, 3, c.source);
        writeFile(in, bytes);
        const std::string label = std::string(c.source) + ", " + std::to_string(c.objects);
        split(in, 1, 1);
        delete_(in, 2, 2);
        merge(in, in);
        for (const std::string out : {"in(拆分).pdf", "in(new).pdf", "in(合并).pdf"}) {
            const std::string file = readFile(dir / out);
            const bool packed = file.find("/ObjStm") != std::string::npos;
            if (out == "in(拆分).pdf") {
                EXPECT_EQ(packed, c.packed) << label;
            }
            const std::string version = packed && c.source < std::string("1.5") ? "1.5" : c.source;
            EXPECT_EQ(file.substr(0, 8), "%PDF-" + version) << out << " of " << label;
            EXPECT_TRUE(passesQpdfCheck(dir / out)) << out << " of " << label;
        }
    }
}

// Pages that share their resources take only the fonts and XObjects they
// draw: by their content, through a form or an annotation's appearance
// that has no resources of its own and so draws with the page's.
TEST(Save, CopiedPagesLeaveBehindTheResourcesTheyDoNotDraw)
{
    // Five images of 1 × 1 grey pixels, told apart by their value.
    auto image = [](int value) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X>", value * 40);
        return stream("/Type/XObject/Subtype/Image/Width 1/Height 1/ColorSpace/DeviceGray"
                      "/BitsPerComponent 8/Filter/ASCIIHexDecode",
                      hex);
    };
    TempDir dir;
    const std::string in = dir / "in.pdf";
    writeObjectsPdf(
        in,
        {"<</Type/Catalog/Pages 2 0 R>>",
         "<</Type/Pages/Count 2/Kids[3 0 R 4 0 R]/Resources<</XObject<</Im1 7 0 R/Im2 8 0 R"
         "/Im3 9 0 R/Im4 10 0 R/Im5 11 0 R/Fm 12 0 R>>>>>>",
         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 5 0 R/Annots[13 0 R]>>",
         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 6 0 R>>",
         stream("", "q 100 0 0 100 0 0 cm /Im1 Do Q q 100 0 0 100 100 0 cm /Fm Do Q"),
         stream("", "q 100 0 0 100 0 0 cm /Im2 Do Q"), image(1), image(2), image(3), image(4),
         image(5), stream("/Type/XObject/Subtype/Form/BBox[0 0 1 1]", "/Im3 Do"),
         "<</Type/Annot/Subtype/Square/Rect[200 200 300 300]/AP<</N 14 0 R>>>>",
         stream("/Type/XObject/Subtype/Form/BBox[0 0 100 100]", "q 100 0 0 100 0 0 cm /Im4 Do Q")});
    // The values of the images that a file holds.
    auto images = [](const std::string &path) {
        std::string values;
        for (const Stored &o : storedObjects(path))
            if (o.text.find("/Image") != std::string::npos)
                values += std::to_string(static_cast<unsigned char>(o.decoded[0]) / 40);
        std::sort(values.begin(), values.end());
        return values;
    };
    ASSERT_EQ(images(in), "12345");
    split(in, 1, 1);
    EXPECT_EQ(images(dir / "in(拆分).pdf"), "134");
    EXPECT_TRUE(renderPage(dir / "in(拆分).pdf", 0).samples == renderPage(in, 0).samples);
    split(in, 2, 2);
    EXPECT_EQ(images(dir / "in(拆分).pdf"), "2");
    EXPECT_TRUE(renderPage(dir / "in(拆分).pdf", 0).samples == renderPage(in, 1).samples);
    merge(in, in);
    EXPECT_EQ(images(dir / "in(合并).pdf"), "1234");
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(renderPage(dir / "in(合并).pdf", i).samples == renderPage(in, i % 2).samples);
}
