// Helpers for tests: temporary folders and small PDFs whose pages show their
// own number, so that page order can be checked by content.
#pragma once

#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A real disk to fill or to make read-only: a small file system of its own
// (256 KiB) in a fresh folder. Mounting needs the right to, as root has:
// mounted() says whether it could be made. A file that is still open on it
// when it goes keeps it mounted, and fails the test.
class SmallDisk
{
  public:
    SmallDisk();
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }
    std::string path() const { return dir_ / "disk"; }
    // Mounts it again read-only; false if it cannot be.
    bool makeReadOnly();

  private:
    TempDir dir_;
    bool mounted_ = false;
};

// Writes a PDF whose page i (from 1) shows the text "<label> i".
void writeNumberedPdf(const std::string &path, int pages, const std::string &label = "Page");

enum class Cipher { Aes256, Rc4_128 };
// Writes a numbered PDF encrypted with these passwords; an empty user
// password lets anyone open it.
void writeProtectedPdf(const std::string &path, int pages, const std::string &userPassword,
                       const std::string &ownerPassword, Cipher cipher = Cipher::Aes256);

// Makes the page tree of a PDF claim `count` pages, whatever it holds.
void setPageCount(const std::string &path, int count);

// Makes page `page` (from 1) of a PDF unreadable: its content is encoded
// with an image codec, which the program refuses to run as content. The page
// count and the other pages stay as they were.
void breakPage(const std::string &path, int page);

// Makes page `page` (from 1) of a PDF a square of `points` on each side.
void resizePage(const std::string &path, int page, float points);

// Writes a PDF with one page per entry of `texts`, each showing that text:
// ASCII in Helvetica, anything else (Chinese) in a CJK font.
void writeTextPdf(const std::string &path, const std::vector<std::string> &texts);

// Writes a PDF of one A4 page drawn by the content stream `content`, which
// uses no resources.
void writeDrawingPdf(const std::string &path, const std::string &content);

// Writes a PDF of the given object bodies, numbered from 1, with a correct
// cross-reference table; object 1 is the catalog.
void writeObjectsPdf(const std::string &path, const std::vector<std::string> &objects);
// Writes a PDF of two 300 × 300 pages made to be copied:
//   page 1: a highlight with a pop-up and a reply (a note with /IRT), a link
//           to page 2 and a link to https://example.org/;
//   page 2: a link to page 1 through a go-to action (an object of its own)
//           to the named destination "back", a text
//           field "person.name" holding "Ada" (a widget under the field
//           "person") and a check box "agree" that is on.
// Every annotation has its appearance stream, so it renders the same
// anywhere; the form has default resources, appearance and alignment.
void writeAnnotatedPdf(const std::string &path);

// The text of each page of a document, with surrounding white space trimmed.
std::vector<std::string> pageTexts(const std::string &path);

int pageCount(const std::string &path);

bool exists(const std::string &path);
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
// The names in a folder, sorted.
std::vector<std::string> listFolder(const std::string &path);

// The processes that this process started and has not waited for, named
// `name` (their program's name, as /proc shows it), with their state: 'Z'
// once they have ended.
struct ChildProcess {
    int pid;
    char state;
};
std::vector<ChildProcess> childProcesses(const std::string &name);

// Writes a w × h PNG of one opaque colour (0xRRGGBB).
void writePng(const std::string &path, int w, int h, unsigned colour);

// Writes a w × h PNG of a varied pattern: grey (n = 1) or RGB (n = 3), with
// an alpha channel that varies too if `alpha`.
void writePatternPng(const std::string &path, int w, int h, int n, bool alpha);

struct Size {
    float w, h;
    bool operator==(const Size &) const = default;
};
// The size in points of each page of a document (an image opens as one).
std::vector<Size> pageSizes(const std::string &path);

struct Image {
    int w = 0, h = 0;
    bool alpha = false;
    std::vector<unsigned char> samples; // w * h * components, row by row
    int components = 0;
    int alphaAt(int x, int y) const { return samples[(y * w + x) * components + components - 1]; }
};
Image readImage(const std::string &path);
// Page `index` (from 0) of a document rendered at 72 pixels per inch in RGB
// with alpha.
Image renderPage(const std::string &path, int index);

// The samples of an 8-bit PNG file exactly as stored, row after row: inflated
// and unfiltered, but not premultiplied as MuPDF does when it reads one.
// Throws if a chunk's checksum is wrong or its data is damaged.
std::vector<unsigned char> storedPngSamples(const std::string &path);

// A file of tests/data.
std::string testData(const std::string &name);
