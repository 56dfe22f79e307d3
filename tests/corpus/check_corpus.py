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
A crash, a hang past the time limit that leaves files behind, a damaged or
short output, or a leftover temporary file fails the check. So does refusing
a file that the baseline notes as handled by MuPDF's own command-line tool.

Rendering takes the first three pages, so that several threads share them.

usage: check_corpus.py KORVIMO_BENCH CORPUS_DIR [--no-memory-limit] [--timeout=SECONDS]
                       [--threads=N] [--skip=RELATIVE_PATH ...]
  --threads=N  every command runs with N threads (default: one per core)
"""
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
SKIP = 77

bench = corpus = None
threads = []            # korvimo-bench's --threads option, if given
use_memory_limit = True
failures = []
lock = threading.Lock()


def limit_memory():
    if use_memory_limit:
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run(*args):
    """(return code or 'timeout', stdout, stderr) of korvimo-bench ARGS."""
    try:
        p = subprocess.run([bench, *threads, *args], capture_output=True, timeout=TIMEOUT,
                           preexec_fn=limit_memory)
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
    """(width, height, has alpha) from a PNG that decodes completely, or None."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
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


def check(label, command, args, folder, outputs, verify, must_handle, tally):
    """Runs one command and judges its outcome."""
    before = set(os.listdir(folder))
    rc, out, err = run(command, *args)
    after = set(os.listdir(folder))
    new = sorted(after - before)
    problem = None
    if leftovers(folder):
        problem = "left a temporary file"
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


def check_pdf(rel, handled, tallies):
    name = os.path.basename(rel)
    with tempfile.TemporaryDirectory() as folder:
        src = os.path.join(folder, name)
        shutil.copyfile(os.path.join(corpus, rel), src)
        base = output_base(name)
        rc, out, _ = run("pages", src)
        pages, width, height = (int(out.split()[0]), float(out.split()[1]),
                                float(out.split()[2])) if rc == 0 else (0, 0, 0)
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

        folder_kind = rel.split("/")[1]
        def t(command):
            return tally_for(tallies, folder_kind, command)
        check(rel, "split", [src, "1", str(max(pages, 1))], folder, [base + "(拆分).pdf"],
              pdf_check(base + "(拆分).pdf", pages), set(), t("split"))
        check(rel, "delete", [src, "1", "1"], folder, [base + "(new).pdf"],
              pdf_check(base + "(new).pdf", pages - 1), set(), t("delete"))
        check(rel, "merge", [src, src], folder, [base + "(合并).pdf"],
              pdf_check(base + "(合并).pdf", 2 * pages), must, t("merge"))
        check(rel, "text", [src], folder, [base + ".doc"], text_check, must, t("text"))
        check(rel, "png", [src, "1", str(len(rendered))], folder, rendered, png_check, must,
              t("png"))


def check_image(rel, handled, tallies):
    with tempfile.TemporaryDirectory() as folder:
        src = os.path.join(folder, os.path.basename(rel))
        shutil.copyfile(os.path.join(corpus, rel), src)
        rc, out, _ = run("pages", src)
        pages = int(out.split()[0]) if rc == 0 else 0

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
    global bench, corpus, use_memory_limit, threads
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    global TIMEOUT
    use_memory_limit = "--no-memory-limit" not in sys.argv
    skipped = set()
    for a in sys.argv[1:]:
        if a.startswith("--timeout="):
            TIMEOUT = int(a.split("=", 1)[1])
        elif a.startswith("--threads="):
            threads = ["--threads", a.split("=", 1)[1]]
        elif a.startswith("--skip="):
            skipped.add(a.split("=", 1)[1])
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
                jobs.append(pool.submit(check_pdf, f"pdf/{kind}/{name}", handled, tallies))
        for sub in ("images", "images/broken"):
            for name in sorted(os.listdir(os.path.join(corpus, sub))):
                if os.path.isfile(os.path.join(corpus, sub, name)):
                    jobs.append(pool.submit(check_image, f"{sub}/{name}", handled, tallies))
        jobs.append(pool.submit(check_folder, "images/folder-edge", tallies))
        for job in jobs:
            job.result()
    for (kind, command), t in sorted(tallies.items()):
        print(f"{kind:14} {command:7} handled {t['handled']:3}  refused {t['refused']:3}"
              f"  timed out {t['timed out']}  failed {t['failed']}")
    for f in failures:
        print("FAIL", f)
    print(f"{sum(t['handled'] + t['refused'] + t['timed out'] for t in tallies.values())} passed, "
          f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
