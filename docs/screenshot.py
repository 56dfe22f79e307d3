"""Drives a split in Korvimo's real window and saves the window as a PNG.

    screenshot.py PATH_TO_KORVIMO OUT.png
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "realwindow"))
from desktop import Atspi, Desktop  # noqa: E402
from realwindow_test import SPLIT, OK, DONE, write_pdf  # noqa: E402


def main(program, out):
    # A folder of a fixed name, so that the picture is the same each time.
    folder = os.path.join(tempfile.gettempdir(), "korvimo-示例")
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    try:
        shoot(program, out, folder)
    finally:
        shutil.rmtree(folder)


def shoot(program, out, folder):
    with Desktop(os.path.abspath(program)) as desktop:
        doc = os.path.join(folder, "报告.pdf")
        write_pdf(doc, [f"Page {i}" for i in range(1, 7)])
        korvimo = desktop.launch(folder)
        korvimo.press(SPLIT)
        korvimo.choose(doc)
        korvimo.type_pages("2", "4")
        korvimo.press(OK)
        korvimo.wait_log(DONE)
        # The pointer off the window, then the window's own rectangle.
        desktop.xdotool("mousemove", "--sync", "1200", "1000")
        box = korvimo.window.get_extents(Atspi.CoordType.SCREEN)
        subprocess.run(["import", "-display", desktop.env["DISPLAY"], "-window", "root",
                        "-crop", f"{box.width}x{box.height}+{box.x}+{box.y}", "+repage",
                        "-strip", out], check=True, timeout=60)
        korvimo.quit()


if __name__ == "__main__":
    main(*sys.argv[1:])
