#!/usr/bin/env python3
"""Checks that the program's folders include only downwards.

The files of the shared helpers and of the document engine include only files
of their own layer or of the layers below it. The order below is the order of
those layers, lowest first: a file may include the files listed before it,
never one listed after it, and nothing of pages/, convert/, worker/ or
window/. Every file of src/shared/ and src/pdf/ must be listed.

Above them, the operations (pages/, convert/) and the worker's confined side
run without Qt: they include nothing of window/.
"""
import pathlib
import re
import sys

ORDER = [
    # What both command folders share and that is not PDF.
    "shared/messages", "shared/failure", "shared/reports", "shared/files", "shared/deflate",
    "shared/budget", "shared/out_of_memory", "shared/workers", "shared/modules",
    "shared/heap_limit",
    # The bridge: contexts, the memory ceiling, handles, call(), errors, and
    # any error as the failure the user reads.
    "pdf/bridge", "pdf/failures",
    # Objects and the walk guard; a buffered file stream.
    "pdf/object", "pdf/file_stream",
    # The page list, the walk over what a trailer reaches, name trees and named
    # destinations, qpdf's repair.
    "pdf/page_list", "pdf/reachable", "pdf/name_trees", "pdf/qpdf_module", "pdf/qpdf_repair",
    # Opening and saving.
    "pdf/opening", "pdf/writer", "pdf/saving", "pdf/spilled_pdf",
    # The content check, layers and page copy.
    "pdf/content_check", "pdf/used_resources", "pdf/layers", "pdf/page_copy",
]


# The operations and the worker's own side, which the window sits above.
BELOW_WINDOW = ["pages/**/*", "convert/**/*", "worker/confine.*", "worker/serve.*",
                "worker/main.*", "worker/request.*"]


def includes(path: pathlib.Path):
    for line in path.read_text(encoding="utf-8").splitlines():
        m = re.match(r'\s*#\s*include\s+"([^"]+)\.h"', line)
        if m:
            yield m.group(1)


def main(src: pathlib.Path) -> int:
    rank = {name: i for i, name in enumerate(ORDER)}
    faults = []
    for pattern in BELOW_WINDOW:
        for path in sorted(src.glob(pattern)):
            if path.suffix in (".h", ".cpp"):
                faults += [f"{path.relative_to(src)} includes {included}.h, of the window"
                           for included in includes(path) if included.startswith("window/")]
    for path in sorted(list(src.glob("shared/*")) + list(src.glob("pdf/*"))):
        if path.suffix not in (".h", ".cpp"):
            continue
        name = str(path.relative_to(src).with_suffix(""))
        if name not in rank:
            faults.append(f"{path.relative_to(src)} has no place in the layer order")
            continue
        for included in includes(path):
            if included == name:
                continue
            if included not in rank or rank[included] > rank[name]:
                faults.append(f"{path.relative_to(src)} includes {included}.h, "
                              "which is not below it")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
