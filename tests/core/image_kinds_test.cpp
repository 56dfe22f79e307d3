// Images to PDF on the image kinds beyond what MuPDF reads, and on those it
// shows wrongly: each one image in a folder of its own, its page checked by
// its size, its colours where they must stand, and how its image is stored.
#include "convert/conversions.h"
#include "pdf/bridge.h"
#include "pdf/opening.h"
#include "testkit/image_kinds.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using Names = std::vector<std::string>;
using namespace std::string_literals;

namespace
{
// How the image that the first page of a PDF shows is stored.
struct StoredImage {
    std::string filter;
    std::string space; // the colour space's name, or the first name of its array
    std::string profile;
    std::vector<float> decode;
};

StoredImage firstImage(const std::string &path)
{
    Context ctx;
    PdfDocument doc = openPdf(ctx, path);
    pdf_obj *page = call(ctx, [&] { return pdf_lookup_page_obj(ctx, doc.get(), 0); });
    pdf_obj *image = call(ctx, [&] { return pdf_dict_getp(ctx, page, "Resources/XObject/Img"); });
    StoredImage stored;
    stored.filter = pdf_to_name(ctx, pdf_dict_get(ctx, image, PDF_NAME(Filter)));
    pdf_obj *space = pdf_dict_get(ctx, image, PDF_NAME(ColorSpace));
    stored.space =
        pdf_to_name(ctx, pdf_is_array(ctx, space) ? pdf_array_get(ctx, space, 0) : space);
    if (stored.space == "ICCBased") {
        Buffer profile(
            ctx, call(ctx, [&] { return pdf_load_stream(ctx, pdf_array_get(ctx, space, 1)); }));
        unsigned char *data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, profile.get(), &data);
        stored.profile.assign(reinterpret_cast<const char *>(data), size);
    }
    pdf_obj *decode = pdf_dict_get(ctx, image, PDF_NAME(Decode));
    for (int i = 0; i < pdf_array_len(ctx, decode); ++i)
        stored.decode.push_back(pdf_array_get_real(ctx, decode, i));
    return stored;
}

// The colour (and alpha) of a page rendered at 72 pixels per inch at the
// middle of each quadrant: top left, top right, bottom left, bottom right.
std::array<Colour, 4> quadrantColours(const Image &page)
{
    std::array<Colour, 4> colours{};
    for (int q = 0; q < 4; ++q) {
        const int x = page.w * (q % 2 ? 3 : 1) / 4, y = page.h * (q / 2 ? 3 : 1) / 4;
        const unsigned char *p = page.samples.data() + (std::size_t(y) * page.w + x) * 4;
        colours[q] = {p[0], p[1], p[2], p[3]};
    }
    return colours;
}
} // namespace

TEST(ImageKinds, EachKindGivesOneUprightPageOrAFailureThatNamesIt)
{
    for (const ImageKindCase &c : imageKindCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / c.name, c.bytes);
        if (!c.failure.empty()) {
            try {
                pic2pdf2(dir / "*", 2);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
            }
            EXPECT_EQ(listFolder(dir.path()), Names{c.name});
            continue;
        }
        pic2pdf2(dir / "*", 2);
        const std::string pdf = dir / "Image.pdf";
        ASSERT_EQ(pageCount(pdf), 1);
        EXPECT_EQ(pageSizes(pdf).at(0), c.size);
        const std::array<Colour, 4> found = quadrantColours(renderPage(pdf, 0));
        for (int q = 0; q < 4; ++q) {
            const Colour &want = c.quadrants[q], &got = found[q];
            EXPECT_EQ(got.a, want.a) << "quadrant " << q;
            if (want.a == 0)
                continue;
            EXPECT_LE(std::abs(got.r - want.r), c.tolerance) << "quadrant " << q;
            EXPECT_LE(std::abs(got.g - want.g), c.tolerance) << "quadrant " << q;
            EXPECT_LE(std::abs(got.b - want.b), c.tolerance) << "quadrant " << q;
        }
        EXPECT_EQ(firstImage(pdf).filter, c.filter);
    }
}

TEST(ImageKinds, ColourProfilesGoWithTheirImages)
{
    for (const auto &[name, bytes] : profiledImages()) {
        SCOPED_TRACE(name);
        TempDir dir;
        writeFile(dir / name, bytes);
        pic2pdf2(dir / "*", 1);
        const StoredImage image = firstImage(dir / "Image.pdf");
        EXPECT_EQ(image.space, "ICCBased");
        EXPECT_TRUE(image.profile == rgbProfile());
    }
    // A profile for other samples than the image's stays out.
    TempDir dir;
    std::string bytes = profiledImages().at(0).second;
    const std::size_t space = bytes.find("mntrRGB ");
    ASSERT_NE(space, std::string::npos);
    bytes.replace(space + 4, 4, "CMYK");
    writeFile(dir / "other.jpg", bytes);
    pic2pdf2(dir / "*", 1);
    EXPECT_EQ(firstImage(dir / "Image.pdf").space, "DeviceRGB");
}

TEST(ImageKinds, AdobeCmykJpegsGetTheirInksInverted)
{
    for (const ImageKindCase &c : imageKindCases())
        if (c.name == "cmyk.jpg") {
            TempDir dir;
            writeFile(dir / c.name, c.bytes);
            pic2pdf2(dir / "*", 1);
            EXPECT_EQ(firstImage(dir / "Image.pdf").decode,
                      (std::vector<float>{1, 0, 1, 0, 1, 0, 1, 0}));
        }
}

TEST(ImageKinds, NoPageIsSmallerThanThreeUnits)
{
    TempDir dir;
    writePng(dir / "dot.png", 1, 1, 0xFF0000);
    writePng(dir / "line.png", 1, 8, 0x00FF00);
    pic2pdf2(dir / "*", 1);
    // A pixel at 96 pixels per inch is 0.75 units: scaled up, in proportion.
    EXPECT_EQ(pageSizes(dir / "Image.pdf"), (std::vector<Size>{{3, 3}, {3, 24}}));
    const Image dot = renderPage(dir / "Image.pdf", 0);
    EXPECT_EQ(quadrantColours(dot)[3].r, 255);
    EXPECT_EQ(quadrantColours(dot)[3].a, 255);
}

// Under a limit of the process's own address space below MuPDF's ceiling (a
// shell's ulimit), an image that would not fit in what is left of it is
// refused before anything decodes it, by a line that says how much is left.
TEST(ImageKinds, AnImagePastWhatTheProcessMayStillTakeIsRefusedAtOnce)
{
#ifdef KORVIMO_SANITIZERS
    GTEST_SKIP() << "the sanitizers' shadow memory takes no limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto big32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16 & 255), char(v >> 8 & 255), char(v & 255)};
    };
    // Headers alone, each of 16000 × 16000 pixels: a Photoshop file, which
    // the image decoders read, and a grey TIFF, which MuPDF reads.
    const std::string psd = "8BPS\0\1"s + std::string(6, '\0') + "\0\3"s + big32(16000) +
                            big32(16000) + "\0\x08\0\3"s + std::string(12, '\0') + "\0\1"s;
    const std::string tiff = "II*\0\x08\0\0\0\x03\0"s
                             "\0\x01\x04\0\x01\0\0\0\x80\x3E\0\0"s   // width, a LONG
                             "\x01\x01\x04\0\x01\0\0\0\x80\x3E\0\0"s // length
                             "\x06\x01\x03\0\x01\0\0\0\x01\0\0\0"s   // black is zero
                             "\0\0\0\0"s;
    for (const auto &[name, bytes] : {std::pair{"photoshop", psd}, {"scan", tiff}}) {
        TempDir dir;
        writeFile(dir / name, bytes);
        // Runs under a limit of what the process holds now, and 400 MB more.
        const auto underLimit = [&] {
            unsigned long long pages = 0;
            FILE *statm = std::fopen("/proc/self/statm", "r");
            if (!statm || std::fscanf(statm, "%llu", &pages) != 1)
                std::_Exit(2);
            std::fclose(statm);
            const rlim_t held = rlim_t(pages) * rlim_t(sysconf(_SC_PAGE_SIZE));
            const rlimit limit{held + (rlim_t(400) << 20), held + (rlim_t(400) << 20)};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                std::_Exit(3);
            try {
                pic2pdf2(dir / "*", 1);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
            std::_Exit(0);
        };
        EXPECT_EXIT(underLimit(), testing::ExitedWithCode(0),
                    "无法转换 " + std::string(name) +
                        "：解码这张 16000 × 16000 像素的图片需要 1\\.[0-9] GB 内存，超过了 Korvimo "
                        "现在最多能"
                        "用的 [0-9]+ MB，请把它移出这个文件夹后再试");
    }
#endif
}
