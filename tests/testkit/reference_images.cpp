/*
 * Makes small pictures as TIFF, PNG, JPEG, WebP and JPEG XL files and pairs each file's bytes with
 * the pixels that the format's own library decodes from them. The samples come from two formulas,
 * channel and grey, so that a writer needs no input beyond the kind of file wanted. referenceCases
 * drives it all: it writes a kind, reads it back and adds the two limits on how far a page may
 * stray, the greatest and the average. TIFF and PNG files pass through a scratch folder, the other
 * formats stay in memory. Decoded pixels are held as upright 8-bit RGBA, with colours not
 * multiplied by alpha.
 */
#include "testkit/reference_images.h"

#include "pdf/bridge.h"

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
    // Steps across and down for red, green and blue; the last pair is unused by the formula, since
    // alpha returns before it. Red moves by 7 * 4 = 28 a column and 3 * 5 = 15 a row, so at (10,
    // 0) it is 280 % 256 = 24.
    static const int steps[4][2] = {{7, 3}, {2, 9}, {5, 5}, {0, 0}};
    // Alpha depends on the column only: 255 at x = 0 and 255 - 200 = 55 at x = 36. It never
    // reaches 0, so the colour of each pixel can still be told after a multiplication by alpha.
    if (k == 3)
        return static_cast<unsigned char>(255 - (x * 200) / (W - 1));
    return static_cast<unsigned char>((x * steps[k][0] * 4 + y * steps[k][1] * 5 + k * 40) % 256);
}

unsigned char grey(int x, int y)
{
    // Wraps like the colours do: at (36, 22) it is 216 + 242 = 458, which gives 202. At (0, 0) it
    // is 0, the value that the transparent key of a grey PNG picks out.
    return static_cast<unsigned char>((x * 6 + y * 11) % 256);
}

std::string fileBytes(const std::string &path)
{
    // Binary mode keeps the bytes as they are on systems that would otherwise translate line ends.
    // The writer must have closed the file first, or its last bytes may still be in a buffer.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

ReferencePixels empty(int w, int h)
{
    // All bytes start at 0, so a pixel that a reader leaves out shows as transparent black. The
    // product is taken in size_t, wider than int on 64-bit systems.
    return {w, h, std::vector<unsigned char>(std::size_t(w) * h * 4)};
}

// ----- TIFF, with libtiff -----

struct TiffKind {
    // tiffKinds fills these fields by position, so a new field belongs at the end and the order of
    // the present ones must stay.
    std::string name;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t bits = 8;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    // Set on the file only if it is not PREDICTOR_NONE. PREDICTOR_FLOATINGPOINT also decides,
    // together with bigEndian, which way writeTiff makes the file.
    uint16_t predictor = PREDICTOR_NONE;
    uint16_t alpha = 0; // EXTRASAMPLE_ASSOCALPHA or _UNASSALPHA, 0 for none
    // Tiles instead of strips, each sample in a plane of its own, the byte order of the file, and
    // the order of bits within its bytes. None of them changes the picture, only how it is stored.
    bool tiled = false, apart = false, bigEndian = false, lowBitFirst = false;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    // An extra sample of no stated meaning before the alpha (or alone).
    bool unspecified = false;
};

// The colour samples of a pixel: YCbCr is written from RGB.
int colourCount(uint16_t photometric)
{
    // Extra samples are not counted here; callers add them. One sample stands for both kinds of
    // grey and for a palette index.
    return photometric == PHOTOMETRIC_SEPARATED ? 4
           : photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR ||
                   photometric == PHOTOMETRIC_CIELAB
               ? 3
               : 1;
}

// The value of sample `k` (colour or alpha) of the pixel that shows at (x,
// y) once the image stands upright, for a file whose rows are stored as
// `orientation` says: `stored` maps a stored place to the upright one.
void uprightOf(uint16_t orientation, int u, int v, int &x, int &y)
{
    // The stored image is upright turned; what is stored at (u, v) shows at:
    switch (orientation) {
    // Orientations up to ORIENTATION_BOTLEFT only mirror the axes: u stays a column and v a row,
    // so the stored image is 37 wide and 23 high.
    case ORIENTATION_TOPRIGHT:
        x = W - 1 - u, y = v;
        return;
    case ORIENTATION_BOTRIGHT:
        x = W - 1 - u, y = H - 1 - v;
        return;
    case ORIENTATION_BOTLEFT:
        x = u, y = H - 1 - v;
        return;
    // From here on rows and columns trade places: u runs to 22 and v to 36. With
    // ORIENTATION_RIGHTTOP the first stored pixel (0, 0) shows at (36, 0), the top right corner,
    // and the last one (22, 36) at (0, 22), the bottom left.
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
    // Example: 0.2 is 0.8 * 2^-2, so the fraction is 0.6 * 1024 = 614 rounded and the exponent
    // field is -2 - 1 + 15 = 12, which together give 0x3266. The smallest value above zero that
    // sampleAt passes, 1/255, has the field 7, so no subnormal half is needed.
    int exponent;
    const float mantissa = std::frexp(value, &exponent); // value = m * 2^e, m in [0.5, 1)
    const int bits = int(std::lround((mantissa * 2 - 1) * 1024));
    // The fraction can round up to 1024, which does not fit its ten bits: the mask then leaves 0
    // and the added 1 << 10 moves the value to the next exponent.
    return static_cast<uint16_t>((exponent - 1 + 15) << 10 | (bits & 0x3FF)) +
           (bits >> 10 ? 1 << 10 : 0);
}

// Sets the fields of `kind` on a file about to be written, `sw` × `sh`
// pixels as stored.
void setTiffFields(TIFF *tif, const TiffKind &kind, int sw, int sh)
{
    // The same sum as in writeTiff, where the sample indexes rest on it: colours first, then the
    // unspecified sample, then alpha. Change both together.
    const int samples = colourCount(kind.photometric) + kind.unspecified + (kind.alpha ? 1 : 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(sw));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(sh));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, kind.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind.photometric);
    // Must come before the predictor and the JPEG settings below: libtiff knows those tags only
    // once the codec they belong to has been chosen.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, kind.orientation);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 kind.apart ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (kind.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, kind.predictor);
    if (kind.lowBitFirst)
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    // The list follows the order of the samples in a pixel, so the unspecified one comes before
    // alpha. The sample count has to be set already, as libtiff checks the number of extras
    // against it.
    std::vector<uint16_t> extras;
    if (kind.unspecified)
        extras.push_back(EXTRASAMPLE_UNSPECIFIED);
    if (kind.alpha)
        extras.push_back(kind.alpha);
    if (!extras.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(extras.size()), extras.data());
    if (kind.compression == COMPRESSION_JPEG) {
        // Rows and samples as RGB: libtiff turns them to YCbCr of half the
        // resolution across and down.
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
        if (kind.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (kind.tiled) {
        // TIFF asks for tile sides that are multiples of 16. The picture of 37 × 23 takes 3 × 2
        // tiles, of which the right ones hold 5 columns of it and the bottom ones 7 rows. The
        // loops in writeTiff and readTiff step by the same 16.
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16u);
    } else {
        // JPEG data with colour halved both ways is coded in blocks of 16 rows, so a strip needs a
        // multiple of that. Otherwise 23 rows in strips of 5 leave a last strip of 3, which tests
        // a strip that ends early.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kind.compression == COMPRESSION_JPEG ? 16u : 5u);
    }
}

// Declared ahead because writeTiff and writeOtherOrderFloats call each other.
std::string writeTiff(const TiffKind &kind, const std::string &path);

// The floating-point predictor lays each value out from its most significant
// byte whatever the file's byte order, so its data is the same in either.
// libtiff before 4.7.1 swaps the samples of a file of the other byte order
// than the machine's before it applies that predictor, and writes each value
// backwards (every reader, libtiff's own among them, reads it so). Such a
// file is written in the machine's order, and its compressed strips or tiles
// are copied as they are into one of the other order.
std::string writeOtherOrderFloats(const TiffKind &kind, const std::string &path)
{
    // writeTiff comes here only if the order wanted is not the machine's, so the flipped one is
    // the machine's and the call below writes the file directly instead of coming back.
    TiffKind native = kind;
    native.bigEndian = !kind.bigEndian;
    writeTiff(native, path + ".native");
    TIFF *in = TIFFOpen((path + ".native").c_str(), "r");
    TIFF *out = TIFFOpen(path.c_str(), kind.bigEndian ? "wb" : "wl");
    uint32_t sw = 0, sh = 0;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &sw);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &sh);
    // The copied data fits only if both files agree on size, compression, predictor and strips or
    // tiles, so the fields come from the same function. The byte order is not among them: it was
    // fixed by the mode the file was opened in. The floating-point kinds are grey or RGB, so there
    // is no colour map to carry over.
    setTiffFields(out, kind, int(sw), int(sh));
    const bool tiled = TIFFIsTiled(in);
    const uint32_t chunks = tiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    for (uint32_t i = 0; i < chunks; ++i) {
        // Sized by the compressed length of this one strip or tile. The inner read fills it and
        // returns the count that the outer call writes, with no decoding or coding on the way.
        std::vector<unsigned char> raw(TIFFGetStrileByteCount(in, i));
        if (tiled)
            TIFFWriteRawTile(out, i, raw.data(),
                             TIFFReadRawTile(in, i, raw.data(), tmsize_t(raw.size())));
        else
            TIFFWriteRawStrip(out, i, raw.data(),
                              TIFFReadRawStrip(in, i, raw.data(), tmsize_t(raw.size())));
    }
    // Closing writes the directory of the file, so it has to happen before fileBytes reads the
    // result.
    TIFFClose(out);
    TIFFClose(in);
    std::remove((path + ".native").c_str());
    return fileBytes(path);
}

std::string writeTiff(const TiffKind &kind, const std::string &path)
{
    // Only this pair of predictor and byte order takes the detour; all other kinds, floats without
    // a predictor included, are written below in either order.
    if (kind.predictor == PREDICTOR_FLOATINGPOINT &&
        kind.bigEndian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__))
        return writeOtherOrderFloats(kind, path);
    // Relies on the numbers of the orientations: the four that swap rows and columns are the
    // highest, from ORIENTATION_LEFTTOP on. For them the file is 23 wide and 37 high.
    const bool transposed = kind.orientation >= ORIENTATION_LEFTTOP;
    const int sw = transposed ? H : W, sh = transposed ? W : H;
    TIFF *tif = TIFFOpen(path.c_str(), kind.bigEndian ? "wb" : "wl");
    const int colours = colourCount(kind.photometric);
    const int samples = colours + kind.unspecified + (kind.alpha ? 1 : 0);
    setTiffFields(tif, kind, sw, sh);
    std::vector<uint16_t> map[3];
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        // One table for each of red, green and blue, with an entry of 16 bits for every index that
        // the sample size allows: 4 entries at 2 bits, 256 at 8. Red entry 1 is 1 * 3 * 4099 =
        // 12297, and green entry 0 is 9001.
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < (1 << kind.bits); ++i)
                map[c].push_back(static_cast<uint16_t>((i * (c + 3) * 4099 + c * 9001) % 65536));
        // libtiff copies as many entries as the bits per sample call for, so this has to follow
        // setTiffFields.
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    // Sample k of the pixel stored at (u, v), as the bits it is stored in.
    auto sampleAt = [&](int u, int v, int k) -> uint64_t {
        // The formulas know only upright places, so the stored place is turned first. readTiff
        // uses the same mapping to turn the decoded pixels back.
        int x, y;
        uprightOf(kind.orientation, u, v, x, y);
        // Differs from pixel to pixel, so that a reader that takes it for alpha shows it. In 8
        // bits the largest sum, 36 * 7 + 22 = 274, wraps to 18.
        if (kind.unspecified && k == colours)
            return uint64_t(x * 7 + y) % (uint64_t(1) << std::min<int>(kind.bits, 16));
        // Alpha is always the last sample, whether an unspecified one stands before it or not.
        const bool isAlpha = k == samples - 1 && kind.alpha;
        // With one colour sample the picture is grey. Of CMYK the first three samples use the
        // colour formula, and black is at most 255 / 3 = 85.
        unsigned value = isAlpha                       ? channel(x, y, 3)
                         : colours == 1                ? grey(x, y)
                         : k == 3 /* black, of CMYK */ ? grey(x, y) / 3
                                                       : channel(x, y, k);
        // An index is not a level: it is taken modulo the size of the palette and must not be
        // scaled as levels are below. A value of 202 gives entry 2 of a palette of 4.
        if (kind.photometric == PHOTOMETRIC_PALETTE)
            return value % (1u << kind.bits);
        // Where 0 means white the level is stored the other way round, 202 as 53, so the picture
        // shown is the same. Alpha keeps its sense.
        if (kind.photometric == PHOTOMETRIC_MINISWHITE && !isAlpha)
            value = 255 - value;
        // Associated alpha means colours already multiplied by it, here rounded to the nearest:
        // 100 under an alpha of 55 is stored as (5500 + 127) / 255 = 22.
        if (kind.alpha == EXTRASAMPLE_ASSOCALPHA && !isAlpha)
            value = (value * channel(x, y, 3) + 127) / 255;
        if (kind.format == SAMPLEFORMAT_IEEEFP) {
            // Floats hold the level as 0 to 1. The bit pattern is returned in the low bits of the
            // word, from which packRow takes as many bytes as the sample has.
            const float f = value / 255.0f;
            if (kind.bits == 16)
                return halfOf(f);
            if (kind.bits == 64) {
                const double d = value / 255.0;
                uint64_t word;
                std::memcpy(&word, &d, 8);
                return word;
            }
            uint32_t word;
            std::memcpy(&word, &f, 4);
            return word;
        }
        // Stretches 0 to 255 over the whole range of the sample: at 16 bits this is value * 257,
        // at 12 bits 100 becomes 1605. The 64-bit product is needed because 255 times the 32-bit
        // maximum does not fit 32 bits.
        if (kind.bits >= 8)
            return uint64_t(value) * ((uint64_t(1) << kind.bits) - 1) / 255;
        // Small samples keep the highest bits: 202 is 12 at 4 bits and 1 at 1 bit.
        return value >> (8 - kind.bits);
    };
    // One row of `count` samples, packed as libtiff takes them.
    auto packRow = [&](std::vector<unsigned char> &out, int v, int u0, int count, int k0, int ks) {
        // Takes `count` pixels from column u0 of stored row v, with ks samples of each starting at
        // sample k0, and appends them to `out`. For separate planes ks is 1 and k0 is the plane.
        const int bits = kind.bits;
        // A row is rounded up to whole bytes, and the next one starts on a new byte: 37 samples of
        // 1 bit take 5 bytes, 37 RGB pixels of 12 bits take 167.
        std::vector<unsigned char> row((std::size_t(count) * ks * bits + 7) / 8);
        for (int i = 0; i < count * ks; ++i) {
            const uint64_t s = sampleAt(u0 + i / ks, v, k0 + i % ks);
            if (bits == 8)
                row[i] = static_cast<unsigned char>(s);
            else if (bits == 16) {
                // Narrowed to a variable of its own size before the copy, so that the right bytes
                // are taken on a machine of either order. The samples stay in the machine's order,
                // since libtiff swaps them itself if the file has the other.
                const uint16_t h = static_cast<uint16_t>(s);
                std::memcpy(&row[i * 2], &h, 2);
            } else if (bits == 32) {
                const uint32_t w = static_cast<uint32_t>(s);
                std::memcpy(&row[i * 4], &w, 4);
            } else if (bits == 64) {
                std::memcpy(&row[i * 8], &s, 8);
            } else {
                // Sizes that are not whole bytes are packed highest bit first. The row starts out
                // as zeros, so only set bits need writing. The second sample of 12 bits starts at
                // bit 12, the middle of byte 1.
                for (int b = 0; b < bits; ++b)
                    if (s >> (bits - 1 - b) & 1)
                        row[(i * bits + b) / 8] |=
                            static_cast<unsigned char>(0x80 >> ((i * bits + b) % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    };
    // Planes are written one after the other with one sample a pixel; otherwise a single pass
    // writes all the samples of each pixel side by side.
    const int planes = kind.apart ? samples : 1, perPixel = kind.apart ? 1 : samples;
    if (kind.tiled) {
        for (int p = 0; p < planes; ++p)
            for (int ty = 0; ty < sh; ty += 16)
                for (int tx = 0; tx < sw; tx += 16) {
                    // A tile is handed over whole even where it reaches past the picture, since
                    // libtiff stores tiles at full size. What lies outside is padding that a
                    // reader drops.
                    std::vector<unsigned char> tile;
                    for (int v = ty; v < ty + 16; ++v)
                        packRow(tile, std::min(v, sh - 1), tx, 16, p, perPixel);
                    // Past the image's edge the samples repeat its last ones.
                    TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, uint16_t(p)),
                                         tile.data(), tmsize_t(tile.size()));
                }
    } else {
        for (int p = 0; p < planes; ++p)
            for (int v = 0; v < sh; ++v) {
                // packRow appends, so each scanline starts with an empty vector.
                std::vector<unsigned char> row;
                packRow(row, v, 0, sw, p, perPixel);
                TIFFWriteScanline(tif, row.data(), uint32_t(v), uint16_t(p));
            }
    }
    // Writes the last strip and the directory; fileBytes and the later readTiff depend on it.
    TIFFClose(tif);
    return fileBytes(path);
}

// Sample `i` of a row of decoded samples of `bits` each, as libtiff hands
// them over: those of whole bytes in the machine's order, others packed
// highest bit first.
uint64_t storedSample(const unsigned char *row, std::size_t i, int bits)
{
    if (bits % 8 == 0) {
        uint64_t word = 0;
        std::memcpy(&word, row + i * bits / 8, std::size_t(bits / 8));
        return word;
    }
    // Gathers a sample bit by bit, the reverse of the packing in writeTiff. Sample 1 of a 12-bit
    // row is bits 12 to 23: the low half of byte 1, then all of byte 2.
    uint64_t value = 0;
    for (std::size_t bit = i * bits; bit < (i + 1) * bits; ++bit)
        value = value << 1 | (row[bit / 8] >> (7 - bit % 8) & 1);
    return value;
}

// A stored sample as a level from 0 to 1.
float level(uint64_t sample, const TiffKind &kind)
{
    // Brings integers to 8 bits before the division: larger ones keep their high byte, so the
    // 12-bit 1605 is 100 again, and smaller ones are stretched, so the 4-bit 12 becomes 12 * 255 /
    // 15 = 204.
    if (kind.format == SAMPLEFORMAT_UINT)
        return float(kind.bits > 8 ? sample >> (kind.bits - 8)
                                   : sample * 255 / ((1u << kind.bits) - 1)) /
               255;
    if (kind.bits == 16) {
        // Undoes halfOf: a nonzero exponent field has a hidden leading 1, worth 1024 here. 0x3C00
        // has the field 15 and no fraction, which gives 1024 * 2^-10 = 1. The other case covers
        // zero and subnormals.
        const int e = sample >> 10 & 31, m = sample & 1023;
        return e ? std::ldexp(float(m | 1024), e - 25) : std::ldexp(float(m), -24);
    }
    if (kind.bits == 64) {
        double d;
        std::memcpy(&d, &sample, 8);
        return float(d);
    }
    const uint32_t word = uint32_t(sample);
    float f;
    std::memcpy(&f, &word, 4);
    return f;
}

// What libtiff decodes of the file, upright: its RGBA reading where it has
// one, its samples read one by one where it has none (floats, 12 and 32
// bits) or reads them otherwise than the format says (an extra sample of no
// stated meaning, which it takes for alpha). CMYK samples are shown as
// MuPDF shows them, as the page shows the CMYK samples it stores.
ReferencePixels readTiff(const std::string &path, const TiffKind &kind)
{
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    uint32_t sw = 0, sh = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &sw);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &sh);
    // Has the sides as stored, which for the turned kinds are swapped against W and H. The upright
    // picture is made from it at the end.
    ReferencePixels stored = empty(int(sw), int(sh));
    // libtiff's RGBA reading takes no floats nor samples of 12 or 32 bits,
    // and its grey of 16 bits and grey with alpha are not what other
    // readers show: those are read sample by sample.
    const bool rgba =
        kind.format != SAMPLEFORMAT_IEEEFP && kind.bits <= 16 &&
        (kind.bits & (kind.bits - 1)) == 0 &&
        !(kind.photometric == PHOTOMETRIC_MINISBLACK && (kind.bits == 16 || kind.alpha)) &&
        kind.photometric != PHOTOMETRIC_SEPARATED && !kind.unspecified;
    if (rgba) {
        // Rows as stored: the turn is made below, the same way for all.
        std::vector<uint32_t> raster(std::size_t(sw) * sh);
        // Asking for the file's own orientation makes libtiff leave the rows as they are. If it
        // flipped them here, the turn below would be applied on top of that.
        if (!TIFFReadRGBAImageOriented(tif, sw, sh, raster.data(), kind.orientation, 0))
            throw std::runtime_error("libtiff cannot read " + kind.name);
        for (std::size_t i = 0; i < raster.size(); ++i) {
            const uint32_t p = raster[i];
            const unsigned a = TIFFGetA(p);
            // The raster holds colours multiplied by alpha, so they are divided by it again with
            // rounding. This loses a little: 100 under an alpha of 55 was 22 and comes back as
            // (5610 + 27) / 55 = 102. Zero alpha gives black instead of a division by zero.
            const unsigned rgb[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
            for (int k = 0; k < 3; ++k)
                stored.rgba[i * 4 + k] =
                    static_cast<unsigned char>(a ? std::min(255u, (rgb[k] * 255 + a / 2) / a) : 0);
            stored.rgba[i * 4 + 3] = static_cast<unsigned char>(a);
        }
    } else {
        uint16_t samples = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        const int colours = colourCount(kind.photometric);
        // The decoded rows of each plane, tile by tile or strip by strip.
        const int planes = kind.apart ? samples : 1, perPixel = kind.apart ? 1 : samples;
        // The packed length of a row of the image, rounded up to whole bytes. It must agree with
        // what libtiff fills for a scanline.
        const std::size_t rowBytes = (std::size_t(sw) * perPixel * kind.bits + 7) / 8;
        // Planes lie one after the other in this buffer, each with sh rows, so that row v of plane
        // k starts at rowBytes * (sh * k + v).
        std::vector<unsigned char> rows(rowBytes * sh * planes);
        for (int plane = 0; plane < planes; ++plane) {
            unsigned char *planeRows = &rows[rowBytes * sh * plane];
            if (TIFFIsTiled(tif)) {
                std::vector<unsigned char> tile(TIFFTileSize(tif));
                for (uint32_t ty = 0; ty < sh; ty += 16)
                    for (uint32_t tx = 0; tx < sw; tx += 16) {
                        TIFFReadTile(tif, tile.data(), tx, ty, 0, uint16_t(plane));
                        // The tile's rows are 16 pixels wide, the image's are not. As tx is a
                        // multiple of 16, the offset is a whole number of bytes at any sample
                        // size.
                        const std::size_t tileRow = tile.size() / 16,
                                          at = tx * perPixel * kind.bits / 8;
                        // Copies only what lies inside the image. For RGB floats of 32 bits the
                        // tile at column 32 starts at byte 384 of 444, so 60 bytes of its 192 are
                        // taken, the 5 pixels that are left.
                        for (uint32_t y = ty; y < std::min(sh, ty + 16); ++y)
                            std::memcpy(&planeRows[y * rowBytes + at], &tile[(y - ty) * tileRow],
                                        std::min(tileRow, rowBytes - at));
                    }
            } else {
                // Rows are read from the top down, as compressed strips have to be decoded in
                // order.
                for (uint32_t v = 0; v < sh; ++v)
                    TIFFReadScanline(tif, &planeRows[v * rowBytes], v, uint16_t(plane));
            }
        }
        // Needed only for the CMYK conversion below, which runs through MuPDF.
        Context ctx;
        for (uint32_t v = 0; v < sh; ++v)
            for (uint32_t u = 0; u < sw; ++u) {
                unsigned char *p = &stored.rgba[(std::size_t(v) * sw + u) * 4];
                float levels[8] = {};
                for (int k = 0; k < samples && k < 8; ++k) {
                    // With planes, sample k is in plane k at index u; without them it is at u *
                    // samples + k of the single plane.
                    const unsigned char *row = &rows[rowBytes * (sh * (kind.apart ? k : 0) + v)];
                    levels[k] = std::clamp(
                        level(storedSample(row, kind.apart ? u : u * samples + k, kind.bits), kind),
                        0.f, 1.f);
                }
                // A single sample is taken as grey from black to white. Palette files and the grey
                // that counts from white do not come here in the kinds listed below; they go
                // through the RGBA reading, which knows how to show them.
                float rgb[3] = {levels[0], levels[0], levels[0]};
                if (colours == 3)
                    std::copy(levels, levels + 3, rgb);
                else if (colours == 4)
                    fz_convert_color(ctx, fz_device_cmyk(ctx), levels, fz_device_rgb(ctx), rgb,
                                     nullptr, fz_default_color_params);
                for (int k = 0; k < 3; ++k)
                    p[k] = static_cast<unsigned char>(std::lround(rgb[k] * 255));
                // Alpha is the last sample, and an unspecified one is passed over. The kinds with
                // alpha that get here have it unassociated, so the colours need no division.
                p[3] = kind.alpha
                           ? static_cast<unsigned char>(std::lround(levels[samples - 1] * 255))
                           : 255;
            }
    }
    TIFFClose(tif);
    // Always W × H: each stored pixel goes to the place where it shows, by the same mapping that
    // placed it when the file was written.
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
    // Every mix of compression, depth, layout and byte order: 3 * 2 * 2 * 2 = 24 files. In the
    // names, lzw2 and zip2 mean that the horizontal predictor is on, ii is little-endian and mm is
    // big-endian.
    for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE})
        for (uint16_t bits : {8, 16})
            for (bool tiled : {false, true})
                for (bool big : {false, true}) {
                    TiffKind k;
                    k.compression = compression;
                    k.bits = bits;
                    k.tiled = tiled;
                    k.bigEndian = big;
                    // The predictor belongs to the LZW and deflate codecs, so uncompressed files
                    // go without.
                    k.predictor =
                        compression == COMPRESSION_NONE ? PREDICTOR_NONE : PREDICTOR_HORIZONTAL;
                    k.name = "rgb" + std::to_string(bits) + (tiled ? "-tiles" : "-strips") +
                             (compression == COMPRESSION_NONE  ? ""
                              : compression == COMPRESSION_LZW ? "-lzw2"
                                                               : "-zip2") +
                             (big ? "-mm" : "-ii") + ".tif";
                    add(k);
                }
    // The kinds from here on fill TiffKind by position: name, photometric, bits, format,
    // compression, predictor, alpha, then the flags for tiles, planes, big-endian and low bit
    // first. Fields left out keep their defaults.
    add({"grey1.tif", PHOTOMETRIC_MINISBLACK, 1});
    add({"grey4-zip.tif", PHOTOMETRIC_MINISBLACK, 4, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE});
    // The stored levels are inverted by sampleAt, so this shows the same picture as an ordinary
    // 8-bit grey file would.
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
    // Floats behind the floating-point predictor, of every size, grey and
    // RGB, in strips (deflated) and tiles (LZW), in either byte order.
    for (uint16_t bits : {16, 32, 64})
        for (uint16_t photometric : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_RGB})
            for (bool tiled : {false, true})
                for (bool big : {false, true})
                    add({"float" + std::to_string(bits) +
                             (photometric == PHOTOMETRIC_RGB ? "-rgb" : "-grey") +
                             (tiled ? "-tiles-lzw3" : "-strips-zip3") + (big ? "-mm" : "-ii") +
                             ".tif",
                         photometric, bits, SAMPLEFORMAT_IEEEFP,
                         uint16_t(tiled ? COMPRESSION_LZW : COMPRESSION_ADOBE_DEFLATE),
                         PREDICTOR_FLOATINGPOINT, 0, tiled, false, big});
    add({"float16-zip.tif", PHOTOMETRIC_RGB, 16, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE});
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
    // JPEG data, of YCbCr at half resolution across and down (as libtiff,
    // and most programs through it, write it) and of RGB.
    add({"jpeg-ycbcr.tif", PHOTOMETRIC_YCBCR, 8, SAMPLEFORMAT_UINT, COMPRESSION_JPEG});
    add({"jpeg-ycbcr-tiles.tif", PHOTOMETRIC_YCBCR, 8, SAMPLEFORMAT_UINT, COMPRESSION_JPEG,
         PREDICTOR_NONE, 0, true});
    add({"jpeg-rgb.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_JPEG});
    add({"lab8.tif", PHOTOMETRIC_CIELAB, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW});
    add({"grey12-zip.tif", PHOTOMETRIC_MINISBLACK, 12, SAMPLEFORMAT_UINT,
         COMPRESSION_ADOBE_DEFLATE});
    add({"rgb12-lzw-mm.tif", PHOTOMETRIC_RGB, 12, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_NONE, 0, false, false, true});
    add({"cmyk-lzw2.tif", PHOTOMETRIC_SEPARATED, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_HORIZONTAL});
    add({"cmyk16-zip.tif", PHOTOMETRIC_SEPARATED, 16, SAMPLEFORMAT_UINT,
         COMPRESSION_ADOBE_DEFLATE});
    add({"cmyk-alpha-planes-lzw.tif", PHOTOMETRIC_SEPARATED, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_NONE, EXTRASAMPLE_UNASSALPHA, false, true});
    // An extra sample of no stated meaning is no alpha (libtiff's RGBA
    // reading takes it for one), whether alpha follows it or not.
    add({"rgb-unspecified.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_NONE, 0, false, false, false, false, ORIENTATION_TOPLEFT, true});
    add({"rgb-unspecified-alpha.tif", PHOTOMETRIC_RGB, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW,
         PREDICTOR_NONE, EXTRASAMPLE_UNASSALPHA, false, false, false, false, ORIENTATION_TOPLEFT,
         true});
    // Orientations 2 to 8, one file each, as 1 is the default used by the others. The even ones
    // are tiled and those divisible by 3 big-endian, so turned6.tif is both.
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
    // For a palette this gives its first entries an alpha; for the other colour types it names one
    // colour as transparent.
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
        // The casts wrap the products to a byte: entry 7 is red 259 - 256 = 3, green 178 and blue
        // 637 - 512 = 125.
        for (int i = 0; i < (1 << kind.bits); ++i)
            palette.push_back({static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11),
                               static_cast<png_byte>(i * 91)});
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    if (kind.transparentEntry) {
        if (kind.colour == PNG_COLOR_TYPE_PALETTE) {
            // Entries past the end of this list are opaque, so only indexes 0, 1 and 2 are
            // affected: one hidden, two partly see-through.
            const png_byte alphas[3] = {0, 90, 200};
            png_set_tRNS(png, info, alphas, 3, nullptr);
        } else {
            // Makes sample value 0 transparent. In grey8-key.png that is the top left pixel and
            // any other whose grey wraps to exactly 0.
            png_color_16 key{};
            key.gray = 0;
            key.red = key.green = key.blue = 0;
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    // Writes the header, palette and transparency, so these must be set by now. The swap of bytes
    // comes after it, as it concerns only the rows.
    png_write_info(png, info);
    if (kind.bits == 16)
        png_set_swap(png); // rows below are in the machine's order
    const int channels = kind.colour == PNG_COLOR_TYPE_RGB          ? 3
                         : kind.colour == PNG_COLOR_TYPE_RGBA       ? 4
                         : kind.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                    : 1;
    std::vector<std::vector<png_byte>> rows(H);
    for (int y = 0; y < H; ++y) {
        // Zeros are needed because samples below 8 bits are put in with OR.
        rows[y].assign((std::size_t(W) * channels * kind.bits + 7) / 8 + 1, 0);
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < channels; ++k) {
                const bool isAlpha = (channels == 2 && k == 1) || (channels == 4 && k == 3);
                unsigned v = channels >= 3 && !isAlpha ? channel(x, y, k)
                             : isAlpha                 ? channel(x, y, 3)
                                                       : grey(x, y);
                const int i = x * channels + k;
                if (kind.bits == 16) {
                    // v * 257 repeats the byte in both halves, and odd columns then get a
                    // different low byte: 100 becomes 0x6464 or 0x64B1. Both reduce to 100 when
                    // the low byte is dropped. Large values can carry or wrap, which does no harm,
                    // as the reference is read back from the file.
                    const uint16_t s = static_cast<uint16_t>(v * 257 + (x & 1) * 77);
                    std::memcpy(&rows[y][i * 2], &s, 2);
                } else if (kind.bits == 8) {
                    rows[y][i] = static_cast<png_byte>(v);
                } else {
                    // As in the TIFFs, a palette index is wrapped to the number of entries, while
                    // a grey level keeps its highest bits.
                    v = kind.colour == PNG_COLOR_TYPE_PALETTE ? v % (1u << kind.bits)
                                                              : v >> (8 - kind.bits);
                    // The first pixel takes the highest bits of a byte: 2-bit sample 5 starts at
                    // bit 10, so it goes to byte 1, shifted left by 8 - 2 - 2 = 4.
                    rows[y][i * kind.bits / 8] |=
                        static_cast<png_byte>(v << (8 - kind.bits - i * kind.bits % 8));
                }
            }
    }
    std::vector<png_bytep> pointers;
    for (auto &row : rows)
        pointers.push_back(row.data());
    // Takes the whole picture at once and makes all the passes of an interlaced file itself, which
    // writing row by row would leave to the caller.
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
    // Expanding turns palettes to RGB, small grey samples to 8 bits and a transparent entry or key
    // to alpha. With grey also made RGB, three or four channels of a byte each are left.
    png_read_png(png, info,
                 PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND |
                     PNG_TRANSFORM_GRAY_TO_RGB,
                 nullptr);
    ReferencePixels pixels =
        empty(int(png_get_image_width(png, info)), int(png_get_image_height(png, info)));
    // Asked after the reading, so it counts the channels as transformed. With three of them the
    // copy below fills in an opaque alpha.
    const int channels = png_get_channels(png, info);
    // The rows belong to the libpng structures and go away with them, so they are copied out
    // before those are destroyed.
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
    // Starting from a null pointer and size 0 makes libjpeg allocate the buffer and enlarge it as
    // needed. It passes to this function, which frees it.
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = W;
    cinfo.image_height = H;
    cinfo.input_components = greyOnly ? 1 : 3;
    cinfo.in_color_space = greyOnly ? JCS_GRAYSCALE : JCS_RGB;
    // Picks its defaults by the input colour space, so that has to be set first. Quality and
    // progression change these defaults and so must follow.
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
    // Flushes the last data and sets the final pointer and size, which are not to be used before.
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
    // Reading the header sets a default output space, so this has to come after it and before
    // decompression starts. Grey files are spread to three equal channels as well.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    ReferencePixels pixels = empty(int(cinfo.output_width), int(cinfo.output_height));
    std::vector<unsigned char> row(std::size_t(cinfo.output_width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Taken before the read, which moves output_scanline on.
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
    // Gives 37 * 23 * 4 = 3404 bytes, row by row without padding. Without alpha the fourth byte is
    // still there, as 255.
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
    // W * 4 is the length of a row in bytes. The lossless encoder may change colours under fully
    // transparent pixels, but alpha here is at least 55, so none are open to that.
    const size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), W, H, W * 4, &out)
                                 : WebPEncodeRGBA(rgba.data(), W, H, W * 4, 90, &out);
    std::string bytes(reinterpret_cast<const char *>(out), size);
    WebPFree(out);
    return bytes;
}

ReferencePixels readWebp(const std::string &bytes)
{
    ReferencePixels pixels;
    // libwebp sets the width and height and allocates the pixels. They are copied and then given
    // back with WebPFree.
    uint8_t *rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                   &pixels.w, &pixels.h);
    pixels.rgba.assign(rgba, rgba + std::size_t(pixels.w) * pixels.h * 4);
    WebPFree(rgba);
    return pixels;
}

std::string jxlLossless(bool withAlpha)
{
    // The owner destroys the encoder on every way out, the exception below included.
    const std::unique_ptr<JxlEncoder, void (*)(JxlEncoder *)> owned(JxlEncoderCreate(nullptr),
                                                                    JxlEncoderDestroy);
    JxlEncoder *encoder = owned.get();
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = W;
    info.ysize = H;
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    // The extra channel and its bits have to agree with the description given below for channel 0
    // and with the number of channels in the pixel format.
    info.num_extra_channels = withAlpha ? 1 : 0;
    info.alpha_bits = withAlpha ? 8 : 0;
    // Lossless coding needs this: otherwise the colours are converted to libjxl's own colour
    // space, and the samples do not come back exactly.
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
    // Closes the gaps left by the fourth byte, in place. The write place never runs ahead of the
    // read place: pixel 1 moves from bytes 4 to 6 to bytes 3 to 5. The vector keeps its length,
    // but only the first 2553 bytes are handed on.
    if (!withAlpha)
        for (std::size_t i = 0, o = 0; i < samples.size(); i += 4)
            for (int k = 0; k < 3; ++k)
                samples[o++] = samples[i + k];
    const JxlPixelFormat format{withAlpha ? 4u : 3u, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlEncoderAddImageFrame(settings, &format, samples.data(),
                            std::size_t(W) * H * format.num_channels);
    // Tells the encoder that no frame follows; without it the output below would not come to an
    // end.
    JxlEncoderCloseInput(encoder);
    // 65536 bytes, against at most 3404 of raw samples. If the file did not fit, the status would
    // ask for more room and the call below would throw.
    std::string out(1 << 16, '\0');
    uint8_t *next = reinterpret_cast<uint8_t *>(out.data());
    size_t left = out.size();
    if (JxlEncoderProcessOutput(encoder, &next, &left) != JXL_ENC_SUCCESS)
        throw std::runtime_error("libjxl cannot encode");
    // `left` counts the bytes not used, so this trims the string to the file itself.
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
    // Four channels whether the file has alpha or not: libjxl fills in an opaque one.
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    ReferencePixels pixels;
    // The decoder stops at each event: first the size, for which the pixels are allocated, then
    // the request for a buffer, then the finished image. Any other status, such as a wish for more
    // input, throws, so the loop cannot go on for ever.
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec);
        if (status == JXL_DEC_BASIC_INFO) {
            JxlBasicInfo info;
            JxlDecoderGetBasicInfo(dec, &info);
            pixels = empty(int(info.xsize), int(info.ysize));
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // The decoder writes into this buffer until the image is complete, so `pixels` must
            // not be resized in between.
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
        // Leaves the file in the scratch folder, where readTiff finds it, and also returns its
        // bytes for the case.
        const std::string bytes = writeTiff(kind, path);
        if (kind.compression == COMPRESSION_JPEG) {
            // MuPDF decodes the JPEG data with libjpeg as libtiff does.
            cases.push_back({kind.name, bytes, readTiff(path, kind), 2, 0.5, {}});
            continue;
        }
        // The same samples with nothing special about their storage; colour kind, depth, alpha and
        // orientation stay. Its reading goes in as a second reference, beside that of the file
        // itself.
        TiffKind plain = kind;
        plain.compression = COMPRESSION_NONE;
        plain.predictor = PREDICTOR_NONE;
        plain.tiled = plain.apart = plain.bigEndian = plain.lowBitFirst = false;
        writeTiff(plain, path + ".plain");
        // Premultiplied samples come back through a division: a level's
        // rounding either way.
        cases.push_back({kind.name, bytes, readTiff(path, kind), kind.alpha ? 2 : 0,
                         kind.alpha ? 1.0 : 0.5, readTiff(path + ".plain", plain)});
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
        // Transparency from a tRNS chunk counts like an alpha channel, since either brings the
        // looser limits.
        const bool alpha = kind.transparentEntry || kind.colour & PNG_COLOR_MASK_ALPHA;
        cases.push_back({kind.name, bytes, readPng(path), alpha ? 2 : 0, alpha ? 1.0 : 0.5, {}});
    }
    // JPEG goes in as it is: MuPDF draws it with libjpeg too.
    for (const auto &[name, greyOnly, progressive] : {std::tuple{"grey.jpg", true, false},
                                                      {"rgb.jpg", false, false},
                                                      {"progressive.jpg", false, true}}) {
        const std::string bytes = jpegOf(greyOnly, progressive);
        cases.push_back({name, bytes, readJpeg(bytes), 2, 0.5, {}});
    }
    // A lossy WebP goes in re-encoded as JPEG data of quality 92, its colour
    // at half resolution as a camera's JPEG has it: on this picture, whose
    // colours change at every pixel (far harder than a photo), samples stray
    // by 48 at most and by 8 on average.
    for (const auto &[name, lossless, alpha] : {std::tuple{"lossless.webp", true, false},
                                                {"lossless-alpha.webp", true, true},
                                                {"lossy.webp", false, false}}) {
        const std::string bytes = webpOf(lossless, alpha);
        cases.push_back({name,
                         bytes,
                         readWebp(bytes),
                         lossless ? (alpha ? 2 : 0) : 48,
                         lossless ? (alpha ? 1.0 : 0.5) : 8,
                         {}});
    }
    for (const auto &[name, alpha] :
         {std::pair{"lossless.jxl", false}, {"lossless-alpha.jxl", true}}) {
        // Both files are lossless, so without alpha no sample may differ at all; with it, rounding
        // may move one by 2.
        const std::string bytes = jxlLossless(alpha);
        cases.push_back({name, bytes, readJxl(bytes), alpha ? 2 : 0, 0.5, {}});
    }
    return cases;
}
