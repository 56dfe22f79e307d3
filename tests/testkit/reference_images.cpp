#include "testkit/reference_images.h"

#include <jpeglib.h>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace
{
// The picture every file holds: 37 × 23 pixels (odd sizes, so that tiles
// and bytes of packed samples end part-way), colours that change from each
// pixel to the next (so that a predictor undone wrongly shows), and an
// alpha that falls from opaque to a fifth.
constexpr int W = 37, H = 23;

unsigned char channel(int x, int y, int k)
{
    static const int steps[4][2] = {{7, 3}, {2, 9}, {5, 5}, {0, 0}};
    if (k == 3)
        return static_cast<unsigned char>(255 - (x * 200) / (W - 1));
    return static_cast<unsigned char>((x * steps[k][0] * 4 + y * steps[k][1] * 5 + k * 40) % 256);
}

unsigned char grey(int x, int y)
{
    return static_cast<unsigned char>((x * 6 + y * 11) % 256);
}

std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

ReferencePixels empty(int w, int h)
{
    return {w, h, std::vector<unsigned char>(std::size_t(w) * h * 4)};
}

// ----- TIFF, with libtiff -----

struct TiffKind {
    std::string name;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t bits = 8;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = PREDICTOR_NONE;
    uint16_t alpha = 0; // EXTRASAMPLE_ASSOCALPHA or _UNASSALPHA, 0 for none
    bool tiled = false, apart = false, bigEndian = false, lowBitFirst = false;
    uint16_t orientation = ORIENTATION_TOPLEFT;
};

// The value of sample `k` (colour or alpha) of the pixel that shows at (x,
// y) once the image stands upright, for a file whose rows are stored as
// `orientation` says: `stored` maps a stored place to the upright one.
void uprightOf(uint16_t orientation, int u, int v, int &x, int &y)
{
    // The stored image is upright turned; what is stored at (u, v) shows at:
    switch (orientation) {
    case ORIENTATION_TOPRIGHT:
        x = W - 1 - u, y = v;
        return;
    case ORIENTATION_BOTRIGHT:
        x = W - 1 - u, y = H - 1 - v;
        return;
    case ORIENTATION_BOTLEFT:
        x = u, y = H - 1 - v;
        return;
    case ORIENTATION_LEFTTOP:
        x = v, y = u;
        return;
    case ORIENTATION_RIGHTTOP:
        x = W - 1 - v, y = u;
        return;
    case ORIENTATION_RIGHTBOT:
        x = W - 1 - v, y = H - 1 - u;
        return;
    case ORIENTATION_LEFTBOT:
        x = v, y = H - 1 - u;
        return;
    default:
        x = u, y = v;
        return;
    }
}

uint16_t halfOf(float value)
{
    // Values from 0 to 1: normal halves, or zero.
    if (value <= 0)
        return 0;
    int exponent;
    const float mantissa = std::frexp(value, &exponent); // value = m * 2^e, m in [0.5, 1)
    const int bits = int(std::lround((mantissa * 2 - 1) * 1024));
    return static_cast<uint16_t>((exponent - 1 + 15) << 10 | (bits & 0x3FF)) +
           (bits >> 10 ? 1 << 10 : 0);
}

std::string writeTiff(const TiffKind &kind, const std::string &path)
{
    const bool transposed = kind.orientation >= ORIENTATION_LEFTTOP;
    const int sw = transposed ? H : W, sh = transposed ? W : H;
    TIFF *tif = TIFFOpen(path.c_str(), kind.bigEndian ? "wb" : "wl");
    const int colours = kind.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const int samples = colours + (kind.alpha ? 1 : 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(sw));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(sh));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, kind.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, kind.orientation);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 kind.apart ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (kind.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, kind.predictor);
    if (kind.lowBitFirst)
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    if (kind.alpha) {
        const uint16_t extra = kind.alpha;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<uint16_t> map[3];
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < (1 << kind.bits); ++i)
                map[c].push_back(static_cast<uint16_t>((i * (c + 3) * 4099 + c * 9001) % 65536));
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    // Sample k of the pixel stored at (u, v), as the bits it is stored in.
    auto sampleAt = [&](int u, int v, int k) -> uint64_t {
        int x, y;
        uprightOf(kind.orientation, u, v, x, y);
        const bool isAlpha = k == colours;
        unsigned value = kind.photometric == PHOTOMETRIC_RGB || isAlpha
                             ? channel(x, y, isAlpha ? 3 : k)
                             : grey(x, y);
        if (kind.photometric == PHOTOMETRIC_PALETTE)
            return value % (1u << kind.bits);
        if (kind.photometric == PHOTOMETRIC_MINISWHITE && !isAlpha)
            value = 255 - value;
        if (kind.alpha == EXTRASAMPLE_ASSOCALPHA && !isAlpha)
            value = (value * channel(x, y, 3) + 127) / 255;
        if (kind.format == SAMPLEFORMAT_IEEEFP) {
            const float f = value / 255.0f;
            if (kind.bits == 16)
                return halfOf(f);
            uint32_t word;
            std::memcpy(&word, &f, 4);
            return word;
        }
        if (kind.bits >= 8)
            return uint64_t(value) * ((uint64_t(1) << kind.bits) - 1) / 255;
        return value >> (8 - kind.bits);
    };
    // One row of `count` samples, packed as libtiff takes them.
    auto packRow = [&](std::vector<unsigned char> &out, int v, int u0, int count, int k0, int ks) {
        const int bits = kind.bits;
        std::vector<unsigned char> row((std::size_t(count) * ks * bits + 7) / 8);
        for (int i = 0; i < count * ks; ++i) {
            const uint64_t s = sampleAt(u0 + i / ks, v, k0 + i % ks);
            if (bits == 8)
                row[i] = static_cast<unsigned char>(s);
            else if (bits == 16) {
                const uint16_t h = static_cast<uint16_t>(s);
                std::memcpy(&row[i * 2], &h, 2);
            } else if (bits == 32) {
                const uint32_t w = static_cast<uint32_t>(s);
                std::memcpy(&row[i * 4], &w, 4);
            } else {
                for (int b = 0; b < bits; ++b)
                    if (s >> (bits - 1 - b) & 1)
                        row[(i * bits + b) / 8] |=
                            static_cast<unsigned char>(0x80 >> ((i * bits + b) % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    };
    const int planes = kind.apart ? samples : 1, perPixel = kind.apart ? 1 : samples;
    if (kind.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
        for (int p = 0; p < planes; ++p)
            for (int ty = 0; ty < sh; ty += 16)
                for (int tx = 0; tx < sw; tx += 16) {
                    std::vector<unsigned char> tile;
                    for (int v = ty; v < ty + 16; ++v)
                        packRow(tile, std::min(v, sh - 1), tx, 16, p, perPixel);
                    // Past the image's edge the samples repeat its last ones.
                    TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, uint16_t(p)),
                                         tile.data(), tmsize_t(tile.size()));
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5u);
        for (int p = 0; p < planes; ++p)
            for (int v = 0; v < sh; ++v) {
                std::vector<unsigned char> row;
                packRow(row, v, 0, sw, p, perPixel);
                TIFFWriteScanline(tif, row.data(), uint32_t(v), uint16_t(p));
            }
    }
    TIFFClose(tif);
    return fileBytes(path);
}

// What libtiff decodes of the file, upright: its RGBA reading where it has
// one, its samples read one by one where it has none (floats, 32 bits).
ReferencePixels readTiff(const std::string &path, const TiffKind &kind)
{
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    uint32_t sw = 0, sh = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &sw);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &sh);
    ReferencePixels stored = empty(int(sw), int(sh));
    // libtiff's RGBA reading takes no floats nor 32 bits, and its grey of 16
    // bits and grey with alpha are not what other readers show: those are
    // read sample by sample.
    const bool rgba =
        kind.format != SAMPLEFORMAT_IEEEFP && kind.bits != 32 &&
        !(kind.photometric == PHOTOMETRIC_MINISBLACK && (kind.bits == 16 || kind.alpha));
    if (rgba) {
        // Rows as stored: the turn is made below, the same way for all.
        std::vector<uint32_t> raster(std::size_t(sw) * sh);
        if (!TIFFReadRGBAImageOriented(tif, sw, sh, raster.data(), kind.orientation, 0))
            throw std::runtime_error("libtiff cannot read " + kind.name);
        for (std::size_t i = 0; i < raster.size(); ++i) {
            const uint32_t p = raster[i];
            const unsigned a = TIFFGetA(p);
            const unsigned rgb[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
            for (int k = 0; k < 3; ++k)
                stored.rgba[i * 4 + k] =
                    static_cast<unsigned char>(a ? std::min(255u, (rgb[k] * 255 + a / 2) / a) : 0);
            stored.rgba[i * 4 + 3] = static_cast<unsigned char>(a);
        }
    } else {
        uint16_t samples = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        const int colours = samples >= 3 ? 3 : 1;
        // The decoded rows of the image, tile by tile or strip by strip.
        const std::size_t rowBytes = std::size_t(sw) * samples * kind.bits / 8;
        std::vector<unsigned char> rows(rowBytes * sh);
        if (TIFFIsTiled(tif)) {
            std::vector<unsigned char> tile(TIFFTileSize(tif));
            for (uint32_t ty = 0; ty < sh; ty += 16)
                for (uint32_t tx = 0; tx < sw; tx += 16) {
                    TIFFReadTile(tif, tile.data(), tx, ty, 0, 0);
                    const std::size_t tileRow = tile.size() / 16, at = tx * samples * kind.bits / 8;
                    for (uint32_t y = ty; y < std::min(sh, ty + 16); ++y)
                        std::memcpy(&rows[y * rowBytes + at], &tile[(y - ty) * tileRow],
                                    std::min(tileRow, rowBytes - at));
                }
        } else {
            for (uint32_t v = 0; v < sh; ++v)
                TIFFReadScanline(tif, &rows[v * rowBytes], v, 0);
        }
        for (uint32_t v = 0; v < sh; ++v)
            for (uint32_t u = 0; u < sw; ++u) {
                unsigned char *p = &stored.rgba[(std::size_t(v) * sw + u) * 4];
                p[3] = 255;
                for (int k = 0; k < samples; ++k) {
                    const unsigned char *at =
                        &rows[v * rowBytes + (u * samples + k) * kind.bits / 8];
                    float value;
                    if (kind.format == SAMPLEFORMAT_UINT) {
                        uint32_t word = 0;
                        std::memcpy(&word, at, kind.bits / 8);
                        value = float(word >> (kind.bits - 8)) / 255;
                    } else if (kind.bits == 16) {
                        uint16_t h;
                        std::memcpy(&h, at, 2);
                        const int e = h >> 10 & 31, m = h & 1023;
                        value = e ? std::ldexp(float(m | 1024), e - 25) : std::ldexp(float(m), -24);
                    } else {
                        std::memcpy(&value, at, 4);
                    }
                    const auto eight =
                        static_cast<unsigned char>(std::lround(std::clamp(value, 0.f, 1.f) * 255));
                    if (k >= colours)
                        p[3] = eight;
                    else if (colours == 3)
                        p[k] = eight;
                    else
                        p[0] = p[1] = p[2] = eight;
                }
            }
    }
    TIFFClose(tif);
    ReferencePixels upright = empty(W, H);
    for (int v = 0; v < int(sh); ++v)
        for (int u = 0; u < int(sw); ++u) {
            int x, y;
            uprightOf(kind.orientation, u, v, x, y);
            std::memcpy(&upright.rgba[(std::size_t(y) * W + x) * 4],
                        &stored.rgba[(std::size_t(v) * sw + u) * 4], 4);
        }
    return upright;
}

std::vector<TiffKind> tiffKinds()
{
    std::vector<TiffKind> kinds;
    auto add = [&](TiffKind k) { kinds.push_back(std::move(k)); };
    for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE})
        for (uint16_t bits : {8, 16})
            for (bool tiled : {false, true})
                for (bool big : {false, true}) {
                    TiffKind k;
                    k.compression = compression;
                    k.bits = bits;
                    k.tiled = tiled;
                    k.bigEndian = big;
                    k.predictor =
                        compression == COMPRESSION_NONE ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL;
                    k.name = "rgb" + std::to_string(bits) + (tiled ? "-tiles" : "-strips") +
                             (compression == COMPRESSION_NONE  ? ""
                              : compression == COMPRESSION_LZW ? "-lzw2"
                                                               : "-zip2") +
                             (big ? "-mm" : "-ii") + ".tif";
                    add(k);
                }
    add({"grey1.tif", PHOTOMETRIC_MINISBLACK, 1});
    add({"grey4-zip.tif", PHOTOMETRIC_MINISBLACK, 4, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE});
    add({"grey8-white-lzw2.tif", PHOTOMETRIC_MINISWHITE, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_HORIZONTAL});
    add({"grey16-tiles-zip2-mm.tif", PHOTOMETRIC_MINISBLACK, 16, SAMPLEFORMAT_UINT,
         COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 0, true, false, true});
    add({"grey32.tif", PHOTOMETRIC_MINISBLACK, 32});
    add({"palette2.tif", PHOTOMETRIC_PALETTE, 2});
    add({"palette4-mm.tif", PHOTOMETRIC_PALETTE, 4, SAMPLEFORMAT_UINT, COMPRESSION_NONE,
         PREDICTOR_NONE, 0, false, false, true});
    add({"palette8-lzw.tif", PHOTOMETRIC_PALETTE, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW});
    add({"palette8-zip-mm.tif", PHOTOMETRIC_PALETTE, 8, SAMPLEFORMAT_UINT,
         COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 0, false, false, true});
    add({"float32-zip3.tif", PHOTOMETRIC_RGB, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_FLOATINGPOINT});
    add({"float32-lzw3-mm.tif", PHOTOMETRIC_RGB, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_LZW,
         PREDICTOR_FLOATINGPOINT, 0, false, false, true});
    add({"float16-zip.tif", PHOTOMETRIC_RGB, 16, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE});
    add({"float16-grey-zip-mm.tif", PHOTOMETRIC_MINISBLACK, 16, SAMPLEFORMAT_IEEEFP,
         COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 0, false, false, true});
    add({"alpha-unassociated.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_HORIZONTAL, EXTRASAMPLE_UNASSALPHA});
    add({"alpha-associated.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE,
         PREDICTOR_NONE, EXTRASAMPLE_ASSOCALPHA});
    add({"alpha16-tiles-mm.tif", PHOTOMETRIC_RGB, 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_HORIZONTAL, EXTRASAMPLE_UNASSALPHA, true, false, true});
    add({"grey-alpha.tif", PHOTOMETRIC_MINISBLACK, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE,
         PREDICTOR_NONE, EXTRASAMPLE_UNASSALPHA});
    add({"planes.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, PREDICTOR_NONE, 0,
         false, true});
    add({"planes-tiles-lzw2.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_HORIZONTAL, 0, true, true});
    add({"low-bit-first-zip.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE,
         PREDICTOR_NONE, 0, false, false, false, true});
    add({"low-bit-first-16-lzw2-mm.tif", PHOTOMETRIC_RGB, 16, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_HORIZONTAL, 0, false, false, true, true});
    add({"low-bit-first-none.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE,
         PREDICTOR_NONE, 0, false, false, false, true});
    for (uint16_t o = ORIENTATION_TOPRIGHT; o <= ORIENTATION_LEFTBOT; ++o)
        add({"turned" + std::to_string(o) + ".tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT,
             COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0, o % 2 == 0, false, o % 3 == 0, false, o});
    return kinds;
}

// ----- PNG, with libpng -----

struct PngKind {
    std::string name;
    int colour; // PNG_COLOR_TYPE_...
    int bits;
    bool interlaced = false;
    bool transparentEntry = false; // a tRNS chunk
};

std::string writePng(const PngKind &kind, const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, W, H, kind.bits, kind.colour,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    if (kind.colour == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < (1 << kind.bits); ++i)
            palette.push_back({static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11),
                               static_cast<png_byte>(i * 91)});
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    if (kind.transparentEntry) {
        if (kind.colour == PNG_COLOR_TYPE_PALETTE) {
            const png_byte alphas[3] = {0, 90, 200};
            png_set_tRNS(png, info, alphas, 3, nullptr);
        } else {
            png_color_16 key{};
            key.gray = 0;
            key.red = key.green = key.blue = 0;
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_write_info(png, info);
    if (kind.bits == 16)
        png_set_swap(png); // rows below are in the machine's order
    const int channels = kind.colour == PNG_COLOR_TYPE_RGB          ? 3
                         : kind.colour == PNG_COLOR_TYPE_RGBA       ? 4
                         : kind.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                    : 1;
    std::vector<std::vector<png_byte>> rows(H);
    for (int y = 0; y < H; ++y) {
        rows[y].assign((std::size_t(W) * channels * kind.bits + 7) / 8 + 1, 0);
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < channels; ++k) {
                const bool isAlpha = (channels == 2 && k == 1) || (channels == 4 && k == 3);
                unsigned v = channels >= 3 && !isAlpha ? channel(x, y, k)
                             : isAlpha                 ? channel(x, y, 3)
                                                       : grey(x, y);
                const int i = x * channels + k;
                if (kind.bits == 16) {
                    const uint16_t s = static_cast<uint16_t>(v * 257 + (x & 1) * 77);
                    std::memcpy(&rows[y][i * 2], &s, 2);
                } else if (kind.bits == 8) {
                    rows[y][i] = static_cast<png_byte>(v);
                } else {
                    v = kind.colour == PNG_COLOR_TYPE_PALETTE ? v % (1u << kind.bits)
                                                              : v >> (8 - kind.bits);
                    rows[y][i * kind.bits / 8] |=
                        static_cast<png_byte>(v << (8 - kind.bits - i * kind.bits % 8));
                }
            }
    }
    std::vector<png_bytep> pointers;
    for (auto &row : rows)
        pointers.push_back(row.data());
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return fileBytes(path);
}

// What libpng decodes of the file, as 8-bit RGBA: 16-bit samples keep
// their high byte.
ReferencePixels readPng(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_png(png, info,
                 PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND |
                     PNG_TRANSFORM_GRAY_TO_RGB,
                 nullptr);
    ReferencePixels pixels =
        empty(int(png_get_image_width(png, info)), int(png_get_image_height(png, info)));
    const int channels = png_get_channels(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (int y = 0; y < pixels.h; ++y)
        for (int x = 0; x < pixels.w; ++x)
            for (int k = 0; k < 4; ++k)
                pixels.rgba[(std::size_t(y) * pixels.w + x) * 4 + k] =
                    k < channels ? rows[y][x * channels + k] : 255;
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return pixels;
}

// ----- JPEG with libjpeg, WebP with libwebp, JPEG XL with libjxl -----

std::string jpegOf(bool greyOnly, bool progressive)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = W;
    cinfo.image_height = H;
    cinfo.input_components = greyOnly ? 1 : 3;
    cinfo.in_color_space = greyOnly ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(std::size_t(W) * 3);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < cinfo.input_components; ++k)
                row[x * cinfo.input_components + k] = greyOnly ? grey(x, y) : channel(x, y, k);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char *>(out), size);
    std::free(out);
    return bytes;
}

ReferencePixels readJpeg(const std::string &bytes)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    ReferencePixels pixels = empty(int(cinfo.output_width), int(cinfo.output_height));
    std::vector<unsigned char> row(std::size_t(cinfo.output_width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        const int y = int(cinfo.output_scanline);
        JSAMPROW rows[] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
        for (int x = 0; x < pixels.w; ++x) {
            std::memcpy(&pixels.rgba[(std::size_t(y) * pixels.w + x) * 4], &row[x * 3], 3);
            pixels.rgba[(std::size_t(y) * pixels.w + x) * 4 + 3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return pixels;
}

std::vector<unsigned char> pictureRgba(bool withAlpha)
{
    std::vector<unsigned char> rgba;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < 4; ++k)
                rgba.push_back(k == 3 && !withAlpha ? 255 : channel(x, y, k));
    return rgba;
}

std::string webpOf(bool lossless, bool withAlpha)
{
    const std::vector<unsigned char> rgba = pictureRgba(withAlpha);
    uint8_t *out = nullptr;
    const size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), W, H, W * 4, &out)
                                 : WebPEncodeRGBA(rgba.data(), W, H, W * 4, 90, &out);
    std::string bytes(reinterpret_cast<const char *>(out), size);
    WebPFree(out);
    return bytes;
}

ReferencePixels readWebp(const std::string &bytes)
{
    ReferencePixels pixels;
    uint8_t *rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                   &pixels.w, &pixels.h);
    pixels.rgba.assign(rgba, rgba + std::size_t(pixels.w) * pixels.h * 4);
    WebPFree(rgba);
    return pixels;
}

std::string jxlLossless(bool withAlpha)
{
    const std::unique_ptr<JxlEncoder, void (*)(JxlEncoder *)> owned(JxlEncoderCreate(nullptr),
                                                                    JxlEncoderDestroy);
    JxlEncoder *encoder = owned.get();
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = W;
    info.ysize = H;
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.num_extra_channels = withAlpha ? 1 : 0;
    info.alpha_bits = withAlpha ? 8 : 0;
    info.uses_original_profile = JXL_TRUE;
    JxlEncoderSetBasicInfo(encoder, &info);
    if (withAlpha) {
        JxlExtraChannelInfo alpha;
        JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &alpha);
        alpha.bits_per_sample = 8;
        JxlEncoderSetExtraChannelInfo(encoder, 0, &alpha);
    }
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    JxlEncoderSetColorEncoding(encoder, &srgb);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    std::vector<unsigned char> samples = pictureRgba(withAlpha);
    if (!withAlpha)
        for (std::size_t i = 0, o = 0; i < samples.size(); i += 4)
            for (int k = 0; k < 3; ++k)
                samples[o++] = samples[i + k];
    const JxlPixelFormat format{withAlpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlEncoderAddImageFrame(settings, &format, samples.data(),
                            std::size_t(W) * H * format.num_channels);
    JxlEncoderCloseInput(encoder);
    std::string out(1 << 16, '\0');
    uint8_t *next = reinterpret_cast<uint8_t *>(out.data());
    size_t left = out.size();
    if (JxlEncoderProcessOutput(encoder, &next, &left) != JXL_ENC_SUCCESS)
        throw std::runtime_error("libjxl cannot encode");
    out.resize(out.size() - left);
    return out;
}

ReferencePixels readJxl(const std::string &bytes)
{
    const std::unique_ptr<JxlDecoder, void (*)(JxlDecoder *)> owned(JxlDecoderCreate(nullptr),
                                                                    JxlDecoderDestroy);
    JxlDecoder *dec = owned.get();
    JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(dec, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    JxlDecoderCloseInput(dec);
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    ReferencePixels pixels;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec);
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info;
            JxlDecoderGetBasicInfo(dec, &info);
            pixels = empty(int(info.xsize), int(info.ysize));
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            JxlDecoderSetImageOutBuffer(dec, &format, pixels.rgba.data(), pixels.rgba.size());
        } else if (status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS) {
            return pixels;
        } else {
            throw std::runtime_error("libjxl cannot decode: " + std::to_string(status));
        }
    }
}
} // namespace

std::vector<ReferenceCase> referenceCases()
{
    TempDir scratch;
    std::vector<ReferenceCase> cases;
    for (const TiffKind &kind : tiffKinds()) {
        const std::string path = scratch / kind.name;
        const std::string bytes = writeTiff(kind, path);
        // Premultiplied samples come back through a division: a level's
        // rounding either way.
        cases.push_back(
            {kind.name, bytes, readTiff(path, kind), kind.alpha ? 2 : 0, kind.alpha ? 1.0 : 0.5});
    }
    const PngKind pngs[] = {
        {"grey1.png", PNG_COLOR_TYPE_GRAY, 1},
        {"grey2.png", PNG_COLOR_TYPE_GRAY, 2},
        {"grey4-interlaced.png", PNG_COLOR_TYPE_GRAY, 4, true},
        {"grey8-key.png", PNG_COLOR_TYPE_GRAY, 8, false, true},
        {"grey16.png", PNG_COLOR_TYPE_GRAY, 16},
        {"grey-alpha8.png", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey-alpha16.png", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"palette1.png", PNG_COLOR_TYPE_PALETTE, 1},
        {"palette4-alpha.png", PNG_COLOR_TYPE_PALETTE, 4, false, true},
        {"palette8-interlaced.png", PNG_COLOR_TYPE_PALETTE, 8, true},
        {"rgb8.png", PNG_COLOR_TYPE_RGB, 8},
        {"rgb8-interlaced.png", PNG_COLOR_TYPE_RGB, 8, true},
        {"rgb16.png", PNG_COLOR_TYPE_RGB, 16},
        {"rgba8.png", PNG_COLOR_TYPE_RGBA, 8},
        {"rgba16-interlaced.png", PNG_COLOR_TYPE_RGBA, 16, true},
    };
    for (const PngKind &kind : pngs) {
        const std::string path = scratch / kind.name;
        const std::string bytes = writePng(kind, path);
        const bool alpha = kind.transparentEntry || kind.colour & PNG_COLOR_MASK_ALPHA;
        cases.push_back({kind.name, bytes, readPng(path), alpha ? 2 : 0, alpha ? 1.0 : 0.5});
    }
    // JPEG goes in as it is: MuPDF draws it with libjpeg too.
    for (const auto &[name, greyOnly, progressive] : {std::tuple{"grey.jpg", true, false},
                                                      {"rgb.jpg", false, false},
                                                      {"progressive.jpg", false, true}}) {
        const std::string bytes = jpegOf(greyOnly, progressive);
        cases.push_back({name, bytes, readJpeg(bytes), 2, 0.5});
    }
    // A lossy WebP goes in re-encoded as JPEG data of quality 92, its colour
    // at half resolution as a camera's JPEG has it: on this picture, whose
    // colours change at every pixel (far harder than a photo), samples stray
    // by 48 at most and by 8 on average.
    for (const auto &[name, lossless, alpha] : {std::tuple{"lossless.webp", true, false},
                                                {"lossless-alpha.webp", true, true},
                                                {"lossy.webp", false, false}}) {
        const std::string bytes = webpOf(lossless, alpha);
        cases.push_back({name, bytes, readWebp(bytes), lossless ? (alpha ? 2 : 0) : 48,
                         lossless ? (alpha ? 1.0 : 0.5) : 8});
    }
    for (const auto &[name, alpha] :
         {std::pair{"lossless.jxl", false}, {"lossless-alpha.jxl", true}}) {
        const std::string bytes = jxlLossless(alpha);
        cases.push_back({name, bytes, readJxl(bytes), alpha ? 2 : 0, 0.5});
    }
    return cases;
}
