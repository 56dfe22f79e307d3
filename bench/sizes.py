#!/usr/bin/env python3
"""Sizes of split and merge outputs against qpdf's, and whether every output
is sound.

Every page of each input is split out on its own, and each input is merged
with the next one (the last with the first), by Korvimo and by qpdf as a user
runs it (`qpdf --empty --pages F 1-z --`). Prints the bytes of both in all,
their ratio, the largest ratio of a single output and the outputs furthest
above qpdf's, as Markdown. Each of Korvimo's outputs must then:
  - pass `qpdf --check` with no warning;
  - give MuPDF (`mutool draw`) and poppler (`pdftoppm`) no warning that
    qpdf's output of the same pages does not give them too;
  - render with MuPDF like its source pages, with their annotations, widgets
    and external links (`korvimo-bench compare`: a split page against its
    source page, a merge against qpdf's merge);
  - given an earlier build's korvimo-bench (--earlier), render with MuPDF and
    poppler exactly as that build's output does, with as many annotations,
    widgets and links.

    bench/sizes.py KORVIMO_BENCH KORVIMO_CORPUS [--earlier=KORVIMO_BENCH]
                   [--table=FILE] [PDF ...]

Without PDFs it takes the clean files of the shared corpus beside the
repository (those of pdf/good and pdf/odd that `qpdf --check` passes and
Korvimo opens, of at most 200 pages) and the files it gathers into
build/bench-sizes: the PDF manuals in /usr/share/doc, the first of them
distilled again by Ghostscript, a manual page set by groff and made PDF by
Ghostscript, and korvimo-corpus's text and image PDFs. --table writes every
output's sizes, tab-separated. Runs six jobs at a time; times nothing.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

MAX_PAGES = 200
here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
bench = gen = earlier = None


def run(args, cwd=None, timeout=300):
    p = subprocess.run(args, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def pages_of(path):
    rc, out, _ = run(["qpdf", "--show-npages", path])
    return int(out.split()[0]) if rc in (0, 3) and out.split() else 0


def opens(path):
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "in.pdf")
        shutil.copyfile(path, copy)
        return run([bench, "pages", copy])[0] == 0


def clean_corpus():
    corpus = os.path.join(root, "..", "shared", "corpus", "pdf")
    found = []
    for kind in ("good", "odd"):
        folder = os.path.join(corpus, kind)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if (run(["qpdf", "--check", path])[0] == 0 and 0 < pages_of(path) <= MAX_PAGES
                    and opens(path)):
                found.append(path)
    return found


def gathered():
    folder = os.path.join(root, "build", "bench-sizes")
    os.makedirs(folder, exist_ok=True)
    made = []

    def make(name, *commands):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            for command in commands:
                subprocess.run(command, shell=True, check=True, cwd=folder,
                               stderr=subprocess.DEVNULL)
        made.append(path)

    for doc in sorted(subprocess.run("ls /usr/share/doc/*/*.pdf 2>/dev/null", shell=True,
                                     capture_output=True, text=True).stdout.split()):
        made.append(doc)
    page = "/usr/share/man/man1/groff.1.gz"
    if os.path.exists(page) and shutil.which("groff") and shutil.which("ps2pdf"):
        make("groff.pdf", f"zcat {page} | groff -man -Tps > groff.ps", "ps2pdf groff.ps groff.pdf",
             "rm groff.ps")
    if made and shutil.which("gs"):
        make("distilled.pdf", f"gs -q -o distilled.pdf -sDEVICE=pdfwrite '{made[0]}'")
    make("text-30.pdf", f"{gen} text text-30.pdf 30")
    make("images-4.pdf", f"{gen} image-pdf images-4.pdf 4")
    return made


def warnings(args):
    """The lines a tool prints on standard error, as a set, without the file
    offsets that poppler names; MuPDF's count of repeated warnings is left
    out."""
    rc, out, err = run(args)
    return rc, {re.sub(r"^Syntax (Error|Warning) \(\d+\)", r"Syntax \1", line)
                for line in err.splitlines() if line.strip() and "... repeated" not in line}


def poppler_pages(pdf, folder):
    """Digests of each page as poppler renders it at 30 pixels per inch, and its warnings."""
    prefix = os.path.join(folder, "p")
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    rc, said = warnings(["pdftoppm", "-r", "30", "-png", pdf, prefix])
    digests = [hashlib.sha1(open(os.path.join(folder, n), "rb").read()).hexdigest()
               for n in sorted(os.listdir(folder))]
    return rc, digests, said


def korvimo(tool, kind, page, names):
    """Korvimo's output of a job: (path or None, error)."""
    if kind == "split":
        rc, _, err = run([tool, "split", names[0], str(page), str(page)])
    else:
        rc, _, err = run([tool, "merge", names[0], names[1]])
    ours = names[0][:-4] + ("(拆分).pdf" if kind == "split" else "(合并).pdf")
    return (ours, "") if rc == 0 else (None, err.strip())


def compare(source, page, copy):
    """korvimo-bench compare's counts, or an error text."""
    rc, out, err = run([bench, "compare", source, str(page), copy])
    if rc != 0:
        return f"cannot compare: {err.strip()}"
    words = out.split()
    counts = {words[i]: int(words[i + 1]) for i in (0, 2, 4)}
    for i in (6, 9, 12, 15):
        counts[words[i]] = [int(words[i + 1]), int(words[i + 2])]
    return counts


def job(kind, label, sources, page, qpdf_pages):
    """One output of each tool, its size and its faults."""
    with tempfile.TemporaryDirectory() as folder:
        names = []
        for i, source in enumerate(sources):
            names.append(os.path.join(folder, f"in{i}.pdf"))
            shutil.copyfile(source, names[-1])
        theirs = os.path.join(folder, "qpdf.pdf")
        if run(["qpdf", "--empty", "--pages", *qpdf_pages(names), "--", theirs])[0] not in (0, 3):
            return None
        before = None
        if earlier:
            made, _ = korvimo(earlier, kind, page, names)
            if made:
                before = os.path.join(folder, "before.pdf")
                os.rename(made, before)
        ours, error = korvimo(bench, kind, page, names)
        result = {"kind": kind, "label": label, "qpdf": os.path.getsize(theirs), "faults": [],
                  "ours": os.path.getsize(ours) if ours else 0,
                  "before": os.path.getsize(before) if before else 0}
        faults = result["faults"]
        if not ours:
            faults.append(f"failed: {error}")
            return result
        rc, out, err = run(["qpdf", "--check", ours])
        if rc != 0 or "WARNING" in out + err:
            faults.append("qpdf --check: " + " ".join((out + err).split())[-300:])
        draw = ["mutool", "draw", "-q", "-r", "30"]
        rc, said = warnings(draw + [ours])
        peer_rc, peer = warnings(draw + [theirs])
        if (rc != 0 and peer_rc == 0) or said - peer:
            faults.append(f"MuPDF: {sorted(said - peer)[:3]}")
        renders = os.path.join(folder, "renders")
        os.mkdir(renders)
        rc, pixels, said = poppler_pages(ours, renders)
        peer_rc, _, peer = poppler_pages(theirs, renders)
        if (rc != 0 and peer_rc == 0) or said - peer:
            faults.append(f"poppler: {sorted(said - peer)[:3]}")
        got = compare(*((names[0], page) if kind == "split" else (theirs, 1)), ours)
        if isinstance(got, str):
            faults.append(got)
        else:
            if got["differ"]:
                faults.append(f"MuPDF renders {got['differ']} pages otherwise than the source")
            for what in ("annots", "widgets", "external"):
                if got[what][1] < got[what][0]:
                    faults.append(f"{got[what][1]} of {got[what][0]} {what} kept")
        if before:
            if poppler_pages(before, renders)[1] != pixels:
                faults.append("poppler renders it otherwise than the earlier build's output")
            got = compare(before, 1, ours)
            if isinstance(got, str):
                faults.append(got)
            elif got["differ"] or any(got[w][0] != got[w][1]
                                      for w in ("annots", "widgets", "links", "external")):
                faults.append(f"MuPDF finds it otherwise than the earlier build's output: {got}")
        return result


def main():
    global bench, gen, earlier
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__)
        return 2
    table = None
    for a in [a for a in args if a.startswith("--")]:
        args.remove(a)
        if a.startswith("--earlier="):
            earlier = os.path.abspath(a.split("=", 1)[1])
        elif a.startswith("--table="):
            table = a.split("=", 1)[1]
    bench, gen = (os.path.abspath(a) for a in args[:2])
    inputs = [os.path.abspath(a) for a in args[2:]] or clean_corpus() + gathered()
    jobs = []
    for i, source in enumerate(inputs):
        label = os.path.relpath(source, os.path.join(root, ".."))
        if label.startswith("..") or os.path.commonpath([source, root]) == root:
            label = os.path.basename(source)
        for page in range(1, pages_of(source) + 1):
            jobs.append(("split", f"{label} p{page}", [source], page,
                         lambda names, page=page: [names[0], f"{page}-{page}"]))
        following = inputs[(i + 1) % len(inputs)]
        jobs.append(("merge", f"{label} + {os.path.basename(following)}", [source, following], 0,
                     lambda names: [names[0], "1-z", names[1], "1-z"]))
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = [r for r in pool.map(lambda j: job(*j), jobs) if r]

    if table:
        with open(table, "w") as f:
            for r in results:
                print(r["kind"], r["label"], r["ours"], r["qpdf"], r["before"], sep="\t", file=f)
    print(f"{len(inputs)} inputs, {len(results)} outputs.\n")
    print("| operation | outputs | Korvimo bytes | qpdf bytes | Korvimo ÷ qpdf | largest single ratio |"
          + (" earlier build ÷ qpdf |" if earlier else ""))
    print("|---|---:|---:|---:|---:|---:|" + ("---:|" if earlier else ""))
    for kind in ("split", "merge", None):
        chosen = [r for r in results if kind in (None, r["kind"]) and r["ours"]]
        ours = sum(r["ours"] for r in chosen)
        theirs = sum(r["qpdf"] for r in chosen)
        worst = max(r["ours"] / r["qpdf"] for r in chosen)
        before = "" if not earlier else (f" {sum(r['before'] for r in chosen) / theirs:.3f} |"
                                         if all(r["before"] for r in chosen) else " – |")
        print(f"| {kind or 'both'} | {len(chosen)} | {ours} | {theirs} | {ours / theirs:.3f} | "
              f"{worst:.3f} |{before}")
    print("\nThe outputs furthest above qpdf's:\n")
    print("| output | Korvimo bytes | qpdf bytes | ratio |")
    print("|---|---:|---:|---:|")
    for r in sorted((r for r in results if r["ours"]), key=lambda r: -r["ours"] / r["qpdf"])[:12]:
        print(f"| {r['kind']} {r['label']} | {r['ours']} | {r['qpdf']} | "
              f"{r['ours'] / r['qpdf']:.3f} |")
    faulty = [r for r in results if r["faults"]]
    print(f"\n{len(results) - len(faulty)} of {len(results)} outputs pass every check.")
    for r in faulty:
        print(f"FAULT {r['kind']} {r['label']}: {'; '.join(r['faults'])}")
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
