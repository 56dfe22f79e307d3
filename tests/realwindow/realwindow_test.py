#!/usr/bin/python3
"""Korvimo's real window under Xvfb, driven as a person would: a button found
by its text is clicked, a file is chosen in the real file dialog by typing its
path, page numbers are typed into the page fields and OK is clicked. What the
program writes is read back with qpdf, poppler's tools and ImageMagick, and
the cursor the X server shows is watched while a command works.

    realwindow_test.py PATH_TO_KORVIMO [unittest options]
"""
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from desktop import Desktop, Failure, center, extents, poll, text_of

SPLIT, MERGE, DELETE = "  文档拆分  ", "  文档合并  ", "  删除页面  "
PDF_TO_WORD, PDF_TO_PNG, IMAGES_TO_PDF, OK = "PDF转word", " PDF转图片 ", " 图片转PDF ", "  确定  "
DONE = "操作完成"
IMAGES_PROMPTS = ("使用介绍：\n你需要把转换的图片放在一个新建的目录下,程序会按名称进行排序转换成PDF文件"
                  "\n\n请选择文件夹\n\n")


def write_pdf(path, texts):
    """A PDF with one page per text, each page showing its text."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None,
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for text in texts:
        stream = f"BT /F1 24 Tf 72 720 Td ({text}) Tj ET".encode()
        objects.append(f"<< /Length {len(stream)} >>\nstream\n{stream.decode()}\nendstream")
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                       f"/Resources << /Font << /F1 3 0 R >> >> /Contents {len(objects)} 0 R >>")
        kids.append(f"{len(objects)} 0 R")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {len(kids)} >>"
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n{body}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(path, "wb") as f:
        f.write(out)


def break_xref(path):
    """Appends an update whose cross-reference section names itself as the
    one before: MuPDF stops at the loop and finds no page, qpdf reads all."""
    with open(path, "rb") as f:
        data = f.read()
    start = data.index(b"2 0 obj\n")
    tree = data[start:data.index(b"endobj\n", start) + 7]
    update = len(data)
    xref = update + len(tree)
    data += tree + (f"xref\n0 1\n0000000000 65535 f \n2 1\n{update:010d} 00000 n \n"
                    f"trailer\n<< /Size 10 /Root 1 0 R /Prev {xref} >>\n"
                    f"startxref\n{xref}\n%%EOF\n").encode()
    with open(path, "wb") as f:
        f.write(data)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout


def page_texts(path):
    """The text of each page, as poppler reads it."""
    run("qpdf", "--check", path)
    pages = run("pdftotext", "-layout", path, "-").split("\f")
    return [page.strip() for page in pages if page.strip() or page is not pages[-1]]


def page_count(path):
    for line in run("pdfinfo", path).splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    raise AssertionError(f"pdfinfo shows no page count for {path}")


def running_worker(parent):
    """The pid of the worker that process `parent` runs, or None."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                pid, name, state, ppid = f.read().split()[:4]
        except (OSError, ValueError):
            continue
        if int(ppid) == parent and name == "(korvimo-worker)" and state != "Z":
            return int(pid)
    return None


def worker_has_written(folder):
    """Whether a worker has made a hidden temporary file in its private
    folder in `folder`."""
    for name in os.listdir(folder):
        private = os.path.join(folder, name)
        if name.startswith(".korvimo-") and os.path.isdir(private) and os.listdir(private):
            return True
    return False


def make_slow_entry(folder):
    """Puts the entry z.pdf of 64 GiB of nothing into `folder`: images to PDF
    reads it for minutes."""
    with open(os.path.join(folder, "z.pdf"), "wb") as f:
        f.truncate(64 << 30)


@contextlib.contextmanager
def held_worker(parent, folder):
    """Holds images to PDF of `folder`, one of whose entries is z.pdf from
    make_slow_entry, in the middle of its work: its worker reads it. Once the
    worker of `parent` is at work there, its temporary output made, runs the
    block; then empties z.pdf, so that the worker comes to its end and the
    command fails, until the command has ended."""
    slow = os.path.join(folder, "z.pdf")

    def working():
        return running_worker(parent) and worker_has_written(folder)
    poll("the worker at work", working, timeout=30, interval=0.01)
    try:
        yield
    finally:
        deadline = time.monotonic() + 60
        while any(name.startswith(".korvimo-") for name in os.listdir(folder)) \
                and time.monotonic() < deadline:
            os.truncate(slow, 0)
            time.sleep(0.01)


class RealWindowTest(unittest.TestCase):
    desktop = None

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(PROGRAM).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvimo-realwindow-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.korvimo = self.desktop.launch(self.dir)
        self.addCleanup(self.korvimo.quit)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def test_split_a_file_in_a_chinese_folder(self):
        os.mkdir(self.path("季度 报告"))
        doc = self.path("季度 报告", "第一章.pdf")
        write_pdf(doc, [f"Page {i}" for i in range(1, 6)])

        self.korvimo.press(SPLIT)
        self.korvimo.choose(doc)
        self.korvimo.wait_log("请在下面输入要拆分的始、末页")
        self.korvimo.type_pages("2", "4")
        self.korvimo.press(OK)
        out = self.path("季度 报告", "第一章(拆分).pdf")
        self.assertIn(out, self.korvimo.wait_log(DONE))

        self.assertEqual(page_count(out), 3)
        self.assertEqual(page_texts(out), ["Page 2", "Page 3", "Page 4"])
        self.assertEqual(page_count(doc), 5)

    def test_merge_two_files_one_of_them_damaged(self):
        write_pdf(self.path("a.pdf"), ["A1", "A2"])
        write_pdf(self.path("b.pdf"), ["B1", "B2", "B3"])
        # Read through the repair pass, which the program loads when needed.
        break_xref(self.path("b.pdf"))
        mupdf = subprocess.run(["mutool", "draw", "-F", "txt", "-o", "/dev/null",
                                self.path("b.pdf")], capture_output=True)
        self.assertNotEqual(mupdf.returncode, 0)

        self.korvimo.press(MERGE)
        self.korvimo.choose(self.path("a.pdf"))
        self.korvimo.wait_log("请选择第二个文件")
        self.korvimo.choose(self.path("b.pdf"))
        out = self.path("a(合并).pdf")
        self.assertIn(out, self.korvimo.wait_log(DONE))

        self.assertEqual(page_texts(out), ["A1", "A2", "B1", "B2", "B3"])

    def test_images_to_pdf(self):
        folder = self.path("照片")
        os.mkdir(folder)
        # Made by ImageMagick, in an order their names do not follow.
        sizes = {"2.png": (40, 30), "1.jpg": (30, 40), "3.png": (50, 50)}
        for name, (w, h) in sizes.items():
            run("convert", "-size", f"{w}x{h}", "xc:#3366cc", os.path.join(folder, name))

        self.korvimo.press(IMAGES_TO_PDF)
        self.korvimo.choose(folder)
        out = os.path.join(folder, "Image.pdf")
        self.korvimo.wait_log(DONE)

        self.assertEqual(page_count(out), 3)
        # One image a page, in name order, each at its own size.
        images = [line.split() for line in run("pdfimages", "-list", out).splitlines()[2:]]
        self.assertEqual([(int(i[0]), int(i[3]), int(i[4])) for i in images],
                         [(1, 30, 40), (2, 40, 30), (3, 50, 50)])

    def test_render_pages_to_png(self):
        doc = self.path("说明书.pdf")
        write_pdf(doc, ["P1", "P2", "P3"])

        self.korvimo.press(PDF_TO_PNG)
        self.korvimo.choose(doc)
        self.korvimo.wait_log("请在下面输入要转换的始、末页")
        self.korvimo.type_pages("2", "3")
        self.korvimo.press(OK)
        self.korvimo.wait_log(DONE)

        self.assertEqual(sorted(os.listdir(self.dir)),
                         ["说明书.pdf", "说明书第2页.png", "说明书第3页.png"])
        # A 612 × 792 point page at 180 pixels per inch, with alpha.
        for page in (2, 3):
            info = run("identify", "-format", "%m %w %h %A", self.path(f"说明书第{page}页.png"))
            self.assertEqual(info.split(), ["PNG", "1530", "1980", "True"])

    def test_text_export(self):
        doc = self.path("文本.pdf")
        write_pdf(doc, ["First page", "Second page"])

        self.korvimo.press(PDF_TO_WORD)
        self.korvimo.choose(doc)
        out = self.path("文本.doc")
        self.assertIn(out, self.korvimo.wait_log(DONE))

        with open(out, encoding="utf-8") as f:
            self.assertEqual([line for line in f.read().split("\n") if line],
                             ["First page", "Second page"])

    def test_the_file_dialogs_speak_chinese(self):
        """Qt's own file dialog, and GTK's where the desktop has Qt hand its
        dialogs to GTK, speak Chinese whatever the locale: one this machine
        has, C, and ones it lacks."""
        self.korvimo.quit()
        english = {"Open", "Cancel", "Look in:", "File name:", "Files of type:", "Name", "Size",
                   "Type", "Date Modified", "Modified", "Recent", "Home", "Desktop",
                   "Other Locations", "Back", "Forward", "Parent Directory", "Create New Folder",
                   "List View", "Detail View"}
        for desktop in ({}, {"XDG_CURRENT_DESKTOP": "GNOME"}):
            for lang in ("C", "C.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8"):
                with self.subTest(desktop=desktop, lang=lang):
                    korvimo = self.desktop.launch(self.dir, LANG=lang, **desktop)
                    try:
                        korvimo.press(SPLIT)
                        texts = korvimo.dialog_texts()
                        self.assertFalse(texts & english, texts)
                        self.assertIn("取消", texts)
                        self.assertTrue(any(text.startswith("打开") for text in texts), texts)
                    finally:
                        korvimo.quit()

    def images_folder(self):
        """A folder of one image and the slow entry z.pdf, for held_worker."""
        folder = self.path("照片")
        os.mkdir(folder)
        run("convert", "-size", "40x30", "xc:#3366cc", os.path.join(folder, "1.png"))
        make_slow_entry(folder)
        return folder

    def test_input_during_a_command_is_dropped(self):
        """A click on a button and keys typed into a page field while a
        command works act neither then nor once it has ended."""
        doc = self.path("a.pdf")
        write_pdf(doc, ["P1", "P2", "P3"])
        self.korvimo.press(SPLIT)
        self.korvimo.choose(doc)
        self.korvimo.type_pages("1", "2")
        split, first_page = center(self.korvimo.button(SPLIT)), center(self.korvimo.page_fields()[0])
        folder = self.images_folder()
        self.korvimo.press(IMAGES_TO_PDF)
        self.korvimo.choose(folder)

        with held_worker(self.korvimo.process.pid, folder):
            self.desktop.click_at(split)
            self.desktop.click_at(first_page)
            self.desktop.type("9")
            time.sleep(0.5)
        self.korvimo.wait_stderr("korvimo: ")
        # The split's chooser would take a moment to open.
        time.sleep(1)
        self.assertEqual(self.korvimo._dialogs(), set())
        self.assertEqual(self.korvimo.log(), IMAGES_PROMPTS)
        self.assertEqual(text_of(self.korvimo.page_fields()[0]), "1")

        # The window takes what the user does next.
        self.korvimo.press(OK)
        self.assertIn(self.path("a(拆分).pdf"), self.korvimo.wait_log(DONE))

    def test_while_a_worker_works_the_window_is_busy_and_redraws(self):
        """While a worker works, the pointer shows a busy cursor, the
        window's accessible state says busy, the window paints itself again
        when another window has covered it and answers the window manager's
        ping; once the command has
        ended, whether it succeeded or not, cursor and state come back."""
        folder = self.images_folder()
        box = extents(self.korvimo.window)
        desktop = self.desktop
        desktop.point_at(self.korvimo.button(IMAGES_TO_PDF))
        idle = desktop.settled_cursor()
        self.korvimo.press(IMAGES_TO_PDF)
        self.korvimo.choose(folder)
        with held_worker(self.korvimo.process.pid, folder):
            # The X server shows the cursor the program gave it.
            poll("the busy cursor", lambda: desktop.cursor() != idle, timeout=10)
            # Once the window has painted what came before the worker.
            before = poll("the window to paint", lambda: (
                (lambda a, b: a == b and a)(desktop.screenshot(box), desktop.screenshot(box))),
                interval=0.2)
            desktop.cover(box)
            poll("the window to paint itself again",
                 lambda: desktop.screenshot(box) == before, timeout=10, interval=0.1)
            self.assertTrue(desktop.ping("Korvimo"), "the window did not answer the ping")
            self.assertTrue(self.korvimo.busy())
        self.korvimo.wait_stderr("korvimo: ")
        poll("the cursor to come back", lambda: desktop.cursor() == idle, timeout=30)
        poll("the window to say it is no longer busy", lambda: not self.korvimo.busy())
        # What it painted while the worker worked was the window as it is.
        self.assertEqual(desktop.screenshot(box), before)

    def test_a_failed_command_leaves_the_window_working(self):
        doc = self.path("four.pdf")
        write_pdf(doc, ["P1", "P2", "P3", "P4"])

        self.korvimo.press(DELETE)
        self.korvimo.choose(doc)
        prompts = self.korvimo.wait_log("请在下面输入要删除的始、末页")
        # Pages past the end: nothing is written, the reason goes to stderr.
        self.korvimo.type_pages("3", "9")
        self.korvimo.press(OK)
        self.korvimo.wait_stderr("korvimo: ")
        self.assertEqual(self.korvimo.log(), prompts)
        self.assertEqual(sorted(os.listdir(self.dir)), ["four.pdf"])

        self.korvimo.type_pages("2", "3")
        self.korvimo.press(OK)
        self.korvimo.wait_log(DONE)
        self.assertEqual(page_texts(self.path("four(new).pdf")), ["P1", "P4"])

    def test_a_worker_that_dies_leaves_the_window_working(self):
        doc = self.path("a.pdf")
        write_pdf(doc, ["P1", "P2", "P3"])
        self.korvimo.press(SPLIT)
        self.korvimo.choose(doc)
        self.korvimo.wait_log("请在下面输入要拆分的始、末页")
        self.korvimo.type_pages("2", "3")
        folder = self.path("照片")
        os.mkdir(folder)
        run("convert", "-size", "40x30", "xc:#3366cc", os.path.join(folder, "1.png"))
        self.korvimo.press(IMAGES_TO_PDF)
        self.korvimo.choose(folder)
        self.korvimo.wait_log(DONE)
        out = os.path.join(folder, "Image.pdf")
        with open(out, "rb") as f:
            earlier = f.read()

        # Images to PDF again, with an entry of 64 GiB of nothing: the worker
        # reads it, its temporary output made, until it is killed as a crash
        # would end it.
        make_slow_entry(folder)
        self.korvimo.press(IMAGES_TO_PDF)
        self.korvimo.choose(folder)
        with held_worker(self.korvimo.process.pid, folder):
            os.kill(running_worker(self.korvimo.process.pid), signal.SIGSEGV)
        self.korvimo.wait_stderr(f"korvimo: 处理 {folder} 时文档引擎崩溃，命令没有完成："
                                 "文件可能已损坏（信号 11，SIGSEGV）\n")

        # The window answers, shows no completion, and left nothing behind.
        self.assertTrue(self.korvimo.log().endswith("请选择文件夹\n\n"))
        self.assertEqual(sorted(os.listdir(folder)), ["1.png", "Image.pdf", "z.pdf"])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), earlier)
        self.assertEqual(page_count(out), 1)

        # The pending split and its page fields are as they were: OK runs it.
        self.korvimo.press(OK)
        self.assertIn(self.path("a(拆分).pdf"), self.korvimo.wait_log(DONE))
        self.assertEqual(page_texts(self.path("a(拆分).pdf")), ["P2", "P3"])


def interrupt(signum, _frame):
    raise Failure(f"stopped by signal {signum}")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    # Bounded in time: the desktop is closed and every process reaped even
    # when this is stopped from outside or runs too long.
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGALRM, interrupt)
    signal.alarm(240)
    unittest.main(verbosity=2)
