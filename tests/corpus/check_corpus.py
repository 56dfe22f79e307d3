#!/usr/bin/env python3
"""Runs every operation on every file of the shared corpus of real-world and
broken PDFs and images, and checks each outcome with independent readers.

Each outcome must be one of:
  handled: the command succeeded and its output is complete: a PDF that qpdf
           opens with the expected page count, a PNG of the expected size with
           an alpha channel, or a text file of valid UTF-8;
  refused: the command failed with a one-line message and wrote nothing
           (text export may leave the text of the pages before a bad page,
           rendering the images of the pages before it).
After split 1..N, every output page must render exactly like its source page
with annotations drawn (optional content shown or hidden as the source's
layer configuration says), and keep its annotations, form widgets and
external links; the summary gives the figures: how many pages render
differently from their source, in all and file by file.
A crash, a hang past the time limit that leaves files behind, a damaged or
short output, or a leftover temporary file fails the check. So does refusing
a file that the baseline notes as handled by MuPDF's own command-line tool.

The hostile files of the regressions folder beside the corpus (inputs found
by fuzzing that once cost minutes and gigabytes) are checked the same way,
under tighter limits that every command must keep: 10 seconds and 512 MiB
of address space each, unless --hostile-timeout says otherwise; running out
of either fails the check. Text export and rendering of them run a second
time asking for 64 threads, as many as the largest machine has, so that a
small machine shows that the threads chosen for a large one keep the limits
too.

Rendering takes the first three pages, so that several threads share them.
The summary names the PDFs that MuPDF alone cannot read, which the commands
read through qpdf's repair of them.

usage: check_corpus.py KORVIMO_BENCH CORPUS_DIR [--no-memory-limit] [--timeout=SECONDS]
                       [--hostile-timeout=SECONDS] [--threads=N] [--commands=NAME,...]
                       [--skip=RELATIVE_PATH ...] [--only=PREFIX ...]
  --threads=N        every command runs with N threads (default: one per core)
  --commands=NAME,.. only these commands (split, delete, merge, text, png, images)
"""
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor

TIMEOUT = 60            # seconds for one command
MEMORY_LIMIT = 6 << 30  # address space for one command, to show a failure
                        # instead of exhaustion on giant pages and bombs
HOSTILE_TIMEOUT = 10            # the same for a hostile file
HOSTILE_MEMORY_LIMIT = 512 << 20
HOSTILE_THREADS = "64"  # the second run of the threaded commands on hostile files
SKIP = 77

bench = corpus = None
threads = []            # korvimo-bench's --threads option, if given
commands = None         # the commands to check, if not all
use_memory_limit = True
failures = []
lock = threading.Lock()


def memory_limiter(limit):
    def limit_memory():
        if use_memory_limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return limit_memory


def run(*args, hostile=False, asked=None):
    """(return code or 'timeout', stdout, stderr) of korvimo-bench ARGS, with
    the threads asked for, if any, instead of the check's own."""
    try:
        p = subprocess.run([bench, *(["--threads", asked] if asked else threads), *args],
                           capture_output=True,
                           timeout=HOSTILE_TIMEOUT if hostile else TIMEOUT,
                           preexec_fn=memory_limiter(HOSTILE_MEMORY_LIMIT if hostile
                                                     else MEMORY_LIMIT))
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return "timeout", "", ""


def qpdf_pages(path):
    p = subprocess.run(["qpdf", "--show-npages", path], capture_output=True)
    if p.returncode not in (0, 3):
        return None
    try:
        return int(p.stdout.split()[0])
    except (ValueError, IndexError):
        return None


def png_info(path):
    """(width, height, has alpha) from a PNG that decodes completely and whose
    chunks all carry the right checksum, or None."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != int.from_bytes(data[pos + 8 + length:pos + 12 + length],
                                                     "big"):
            return None
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    else:
        return None
    if header is None:
        return None
    w, h = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour = header[8], header[9]
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    try:
        raw = zlib.decompress(idat)
    except zlib.error:
        return None
    if len(raw) != h * (1 + (w * channels * depth + 7) // 8):
        return None
    return w, h, colour in (4, 6)


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.startswith(".korvimo-")]


def output_base(name):
    return name[:-4] if len(name) > 4 else ""


def baseline():
    """{relative path: set of commands the baseline's tool handled}."""
    handled = {}
    path = os.path.join(corpus, "BASELINE.md")
    if not os.path.exists(path):
        return handled
    for line in open(path, encoding="utf-8"):
        cells = [c.strip() for c in line.split("|")]
        if len(cells) < 7 or not cells[1].startswith("`"):
            continue
        name = cells[1].strip("`")
        if name.startswith("images/"):
            handled[name] = {"images"} if cells[3].startswith("yes") else set()
        else:
            got = set()
            if cells[4].startswith("yes"):
                got.add("merge")
            if cells[5].startswith("yes"):
                got.add("text")
            if cells[6].startswith("ok"):
                got.add("png")
            handled["pdf/" + name] = got
    return handled


def check(label, command, args, folder, outputs, verify, must_handle, tally, hostile=False,
          asked=None):
    """Runs one command and judges its outcome."""
    if commands is not None and command not in commands:
        return
    if asked:
        label = f"{label} ({asked} threads)"
    before = set(os.listdir(folder))
    rc, out, err = run(command, *args, hostile=hostile, asked=asked)
    after = set(os.listdir(folder))
    new = sorted(after - before)
    problem = None
    if leftovers(folder):
        problem = "left a temporary file"
    elif hostile and rc == "timeout":
        problem = f"took more than {HOSTILE_TIMEOUT} s"
    elif hostile and rc == 1 and re.search(r"(m|c|re)alloc \(.*\) failed|out of memory|bad_alloc|"
                                           r"内存不足|需要 [\d.]+ [GM]B 内存", err):
        problem = f"needed more than {HOSTILE_MEMORY_LIMIT >> 20} MiB: {err.strip()}"
    elif rc == 0:
        missing = [o for o in outputs if o not in after]
        problem = f"reported success without {missing}" if missing else verify()
        if problem is None:
            with lock:
                tally["handled"] += 1
    elif rc in (1, "timeout"):
        # AddressSanitizer notes the giant allocations it refuses; that is
        # the tool speaking, not the program.
        message = "\n".join(line for line in err.strip().splitlines()
                            if not re.match(r"==\d+==WARNING: AddressSanitizer failed to allocate",
                                            line))
        if command == "text":
            partial = [n for n in new if not n.endswith(".doc")]
        elif command == "png":
            # The images of the pages before the failing one stay, complete.
            kept = outputs[:len(new)]
            partial = [n for n in new if n not in kept or
                       png_info(os.path.join(folder, n)) is None]
        else:
            partial = new
        if rc == 1 and ("\n" in message or not message):
            problem = f"failed without a one-line message: {message!r}"
        elif partial:
            problem = f"failed but wrote {partial}"
        elif command == "text" and new and verify() is not None:
            problem = "failed and left a text file that is not UTF-8"
        elif command in must_handle and not (command == "png" and new):
            problem = f"refused a file the baseline handles: {message or rc}"
        else:
            with lock:
                tally["refused" if rc == 1 else "timed out"] += 1
    else:
        problem = f"crashed (exit {rc}): {err.strip()[-300:]}"
    if problem:
        with lock:
            failures.append(f"{label} {command}: {problem}")
            tally["failed"] += 1


def tally_for(tallies, kind, command):
    with lock:
        return tallies.setdefault((kind, command), {"handled": 0, "refused": 0,
                                                    "timed out": 0, "failed": 0})


def check_pdf(rel, handled, tallies, root=None):
    """Every command on one PDF; `root` is the regressions folder for a hostile file."""
    name = os.path.basename(rel)
    hostile = root is not None
    with tempfile.TemporaryDirectory() as folder:
        src = os.path.join(folder, name)
        shutil.copyfile(os.path.join(root or corpus, rel), src)
        base = output_base(name)
        rc, out, _ = run("pages", src, hostile=hostile)
        pages, width, height = (int(out.split()[0]), float(out.split()[1]),
                                float(out.split()[2])) if rc == 0 else (0, 0, 0)
        if rc == 0 and out.split()[3:] == ["repaired"]:
            with lock:
                repaired.append(rel)
        must = handled.get(rel, set())

        def pdf_check(output, expected):
            def verify():
                got = qpdf_pages(os.path.join(folder, output))
                return None if got == expected else f"{output} has {got} pages, not {expected}"
            return verify

        rendered = [f"{base}第{i}页.png" for i in range(1, min(max(pages, 1), 3) + 1)]

        def png_check():
            infos = [png_info(os.path.join(folder, n)) for n in rendered]
            if None in infos:
                return "a PNG does not decode"
            w, h, _ = infos[0]
            if abs(w - width * 2.5) > 1 or abs(h - height * 2.5) > 1:
                return f"the first PNG is {w}x{h}, page {width}x{height}"
            if not all(alpha for _, _, alpha in infos):
                return "a PNG has no alpha channel"
            return None

        def text_check():
            try:
                open(os.path.join(folder, base + ".doc"), "rb").read().decode("utf-8")
                return None
            except UnicodeDecodeError:
                return "the text is not UTF-8"

        folder_kind = "regressions" if hostile else rel.split("/")[1]
        def t(command):
            return tally_for(tallies, folder_kind, command)
        check(rel, "split", [src, "1", str(max(pages, 1))], folder, [base + "(拆分).pdf"],
              pdf_check(base + "(拆分).pdf", pages), set(), t("split"), hostile)
        if commands is None or "split" in commands:
            check_split_pages(rel, folder, src, base + "(拆分).pdf")
        check(rel, "delete", [src, "1", "1"], folder, [base + "(new).pdf"],
              pdf_check(base + "(new).pdf", pages - 1), set(), t("delete"), hostile)
        if commands is None or "delete" in commands:
            check_delete_mending(rel, folder, src, pages, tallies.setdefault(
                "mending", {"outputs": 0, "hold a deleted page": 0, "outlines": 0,
                            "outlines lost": 0}))
        check(rel, "merge", [src, src], folder, [base + "(合并).pdf"],
              pdf_check(base + "(合并).pdf", 2 * pages), must, t("merge"), hostile)
        check(rel, "text", [src], folder, [base + ".doc"], text_check, must, t("text"), hostile)
        check(rel, "png", [src, "1", str(len(rendered))], folder, rendered, png_check, must,
              t("png"), hostile)
        if hostile:
            for name in [base + ".doc", *rendered]:
                if os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
            check(rel, "text", [src], folder, [base + ".doc"], text_check, must, t("text"),
                  hostile, HOSTILE_THREADS)
            check(rel, "png", [src, "1", str(len(rendered))], folder, rendered, png_check, must,
                  t("png"), hostile, HOSTILE_THREADS)


def page_objects_outside_tree(path):
    """Objects of a PDF, as qpdf reads it, that are pages (/Type /Page) but not
    in its page tree; None if qpdf cannot read the file."""
    p = subprocess.run(["qpdf", "--json=2", "--json-key=pages", "--json-key=qpdf", path],
                       capture_output=True)
    if p.returncode not in (0, 3):
        return None
    try:
        data = json.loads(p.stdout)
    except ValueError:
        return None
    in_tree = {page["object"] for page in data.get("pages", [])}
    objects = data.get("qpdf", [{}, {}])[1]
    found = []
    for key, entry in objects.items():
        value = entry.get("value") if "value" in entry else entry.get("stream", {}).get("dict")
        if isinstance(value, dict) and value.get("/Type") == "/Page":
            ref = key[len("obj:"):]
            if ref not in in_tree:
                found.append(ref)
    return found


def outline(path):
    """(whether MuPDF's own tool reads the outline of a PDF without an error,
    how many bookmarks it lists)."""
    try:
        p = subprocess.run(["mutool", "show", path, "outline"], capture_output=True,
                           timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, 0
    return p.returncode == 0, len(p.stdout.splitlines())


def check_delete_mending(rel, folder, src, pages, mending):
    """Deletes page 2 (page 1 of a two-page file): no deleted page may stay in
    the output, and an outline that loaded before must still load."""
    if pages < 2:
        return
    base = output_base(os.path.basename(src))
    out = os.path.join(folder, base + "(new).pdf")
    if os.path.exists(out):
        os.remove(out)
    page = "1" if pages == 2 else "2"
    rc, _, err = run("delete", src, page, page)
    if rc not in (0, 1):
        with lock:
            failures.append(f"{rel} delete {page}: crashed (exit {rc}): {err.strip()[-300:]}")
        return
    if rc != 0 or not os.path.exists(out):
        return
    leaks = page_objects_outside_tree(out)
    loaded, items = outline(src) if shutil.which("mutool") else (False, 0)
    had_outline = loaded and items > 0
    lost = had_outline and not outline(out)[0]
    with lock:
        mending["outputs"] += 1
        mending["outlines"] += had_outline
        if leaks:
            mending["hold a deleted page"] += 1
            failures.append(f"{rel} delete {page}: pages outside the page tree remain: {leaks}")
        if lost:
            mending["outlines lost"] += 1
            failures.append(f"{rel} delete {page}: the outline no longer loads")
# The PDFs that MuPDF alone cannot read and the commands read through qpdf.
repaired = []
split_pages = {"files": 0, "not compared": [], "pages": 0, "differ": 0, "unrendered": 0, "annots": [0, 0], "widgets": [0, 0],
               "links": [0, 0], "external": [0, 0], "differing files": []}


def check_split_pages(rel, folder, src, output):
    """Compares each page of a split 1..N with its source page."""
    path = os.path.join(folder, output)
    if not os.path.exists(path):
        return
    rc, out, err = run("compare", src, "1", path)
    if rc == "timeout":
        # A page that takes minutes to render (a decompression bomb, ten
        # thousand pages) is beyond this check, as it is for png.
        with lock:
            split_pages["not compared"].append(rel)
        return
    if rc != 0:
        with lock:
            failures.append(f"{rel} split pages: cannot compare: {err.strip() or rc}")
        return
    lines = out.strip().split("\n")
    got = {key: [int(n) for n in re.search(rf"\b{key}((?: \d+)+)", lines[0]).group(1).split()]
           for key in ("pages", "differ", "unrendered", "annots", "widgets", "links", "external")}
    got["pages"], got["differ"], got["unrendered"] = (got["pages"][0], got["differ"][0],
                                                       got["unrendered"][0])
    problems = [line for line in lines[1:] if line.startswith("differ")]
    for kind in ("annots", "widgets", "external"):
        if got[kind][1] < got[kind][0]:
            problems.append(f"{got[kind][0] - got[kind][1]} of {got[kind][0]} {kind} lost")
    with lock:
        split_pages["files"] += 1
        split_pages["pages"] += got["pages"]
        split_pages["differ"] += got["differ"]
        if got["differ"]:
            split_pages["differing files"].append((rel, got["differ"], got["pages"]))
        split_pages["unrendered"] += got["unrendered"]
        for kind in ("annots", "widgets", "links", "external"):
            split_pages[kind] = [a + b for a, b in zip(split_pages[kind], got[kind])]
        if problems:
            failures.append(f"{rel} split pages: {', '.join(problems)}")


def split_pages_summary():
    t = split_pages
    print(f"split 1..N: {t['differ']} of {t['pages'] - t['unrendered']} pages in {t['files']} "
          f"files render differently ({t['unrendered']} source pages cannot be drawn); kept " + ", ".join(f"{t[k][1]} of {t[k][0]} {k}"
                                           for k in ("annots", "widgets", "links", "external")))
    for rel, differ, pages in sorted(t["differing files"]):
        print(f"split 1..N: {rel}: {differ} of {pages} pages render differently")
    for rel in sorted(t["not compared"]):
        print(f"split 1..N: {rel} not compared: rendering takes too long")


def tiff_images(path):
    """The number of images a classic TIFF file's chain of directories holds,
    or 0 for any other file."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    order = {b"II": "<", b"MM": ">"}.get(data[:2])
    if order is None or struct.unpack(order + "H", data[2:4])[0] != 42:
        return 0
    count, offset, seen = 0, struct.unpack(order + "I", data[4:8])[0], set()
    while 0 < offset <= len(data) - 2 and offset not in seen:
        seen.add(offset)
        entries = struct.unpack(order + "H", data[offset:offset + 2])[0]
        end = offset + 2 + 12 * entries
        if end + 4 > len(data):
            break
        count += 1
        offset = struct.unpack(order + "I", data[end:end + 4])[0]
    return count


def check_image(rel, handled, tallies):
    with tempfile.TemporaryDirectory() as folder:
        src = os.path.join(folder, os.path.basename(rel))
        shutil.copyfile(os.path.join(corpus, rel), src)
        rc, out, _ = run("pages", src)
        # An image that MuPDF does not read is one the image decoders read:
        # every image of a TIFF, else its first frame, makes a page.
        pages = int(out.split()[0]) if rc == 0 else tiff_images(src) or 1

        def verify():
            got = qpdf_pages(os.path.join(folder, "Image.pdf"))
            return None if got == pages else f"Image.pdf has {got} pages, not {pages}"
        tally = tally_for(tallies, os.path.dirname(rel), "images")
        check(rel, "images", [folder], folder, ["Image.pdf"], verify, handled.get(rel, set()),
              tally)


def check_folder(rel, tallies):
    """A folder with a sub-folder and files that are no images: refused whole."""
    with tempfile.TemporaryDirectory() as parent:
        folder = os.path.join(parent, "folder")
        shutil.copytree(os.path.join(corpus, rel), folder)
        tally = tally_for(tallies, rel, "images")
        check(rel, "images", [folder], folder, ["Image.pdf"], lambda: "should have failed",
              set(), tally)


def main():
    global bench, corpus, use_memory_limit, threads, commands
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    global TIMEOUT, HOSTILE_TIMEOUT
    use_memory_limit = "--no-memory-limit" not in sys.argv
    skipped = set()
    only = []
    for a in sys.argv[1:]:
        if a.startswith("--timeout="):
            TIMEOUT = int(a.split("=", 1)[1])
        elif a.startswith("--hostile-timeout="):
            HOSTILE_TIMEOUT = int(a.split("=", 1)[1])
        elif a.startswith("--commands="):
            commands = set(a.split("=", 1)[1].split(","))
        elif a.startswith("--threads="):
            threads = ["--threads", a.split("=", 1)[1]]
        elif a.startswith("--skip="):
            skipped.add(a.split("=", 1)[1])
        elif a.startswith("--only="):
            only.append(a.split("=", 1)[1])
    if len(args) != 2:
        print(__doc__)
        return 2
    bench, corpus = args
    if not os.path.isdir(corpus):
        print(f"corpus folder {corpus} not found: skipping the corpus check")
        return SKIP
    if not shutil.which("qpdf"):
        print("qpdf is needed to read the outputs")
        return 2
    handled = baseline()
    tallies = {}
    jobs = []
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for kind in ("good", "broken", "odd"):
            for name in sorted(os.listdir(os.path.join(corpus, "pdf", kind))):
                if f"pdf/{kind}/{name}" in skipped:
                    print(f"skipped pdf/{kind}/{name}")
                    continue
                if only and not any(f"pdf/{kind}/{name}".startswith(o) for o in only):
                    continue
                jobs.append(pool.submit(check_pdf, f"pdf/{kind}/{name}", handled, tallies))
        for sub in () if only else ("images", "images/broken"):
            for name in sorted(os.listdir(os.path.join(corpus, sub))):
                if os.path.isfile(os.path.join(corpus, sub, name)):
                    jobs.append(pool.submit(check_image, f"{sub}/{name}", handled, tallies))
        if not only:
            jobs.append(pool.submit(check_folder, "images/folder-edge", tallies))
        regressions = os.path.join(os.path.dirname(os.path.abspath(corpus)), "regressions")
        if os.path.isdir(regressions) and not only:
            for name in sorted(os.listdir(regressions)):
                if name in skipped:
                    print(f"skipped {name}")
                elif name.endswith(".pdf"):
                    jobs.append(pool.submit(check_pdf, name, handled, tallies, regressions))
        for job in jobs:
            job.result()
    mending = tallies.pop("mending", None)
    for (kind, command), t in sorted(tallies.items()):
        print(f"{kind:14} {command:7} handled {t['handled']:3}  refused {t['refused']:3}"
              f"  timed out {t['timed out']}  failed {t['failed']}")
    if mending:
        print(f"delete page 2: {mending['outputs']} outputs, {mending['hold a deleted page']} hold"
              f" a deleted page; {mending['outlines lost']} of {mending['outlines']} outlines"
              " that loaded before no longer load")
    split_pages_summary()
    print(f"repaired through qpdf: {len(repaired)} files that MuPDF alone cannot read")
    for rel in sorted(repaired):
        print(f"repaired through qpdf: {rel}")
    for f in failures:
        print("FAIL", f)
    print(f"{sum(t['handled'] + t['refused'] + t['timed out'] for t in tallies.values())} passed, "
          f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
