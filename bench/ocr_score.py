#!/usr/bin/env python3
"""Scores recognised text against the text that the page shows.

    ocr_score.py TRUTH RECOGNISED

Prints "cer C bag G blanks B han H hanchars K wide W chars N": the
character error rate (edit distance over the truth's length) after NFKC with
all white space removed; the bag error, the same with the characters' order
ignored (the larger of the characters missing and those added, over the
truth's length), for transcriptions whose line order is not the page's; the
share of neighbouring Han characters on a line of the recognised text that
have a blank between them, out of H such neighbours; K Han characters and W
full-width punctuation marks recognised; N characters recognised. The
truth's check boxes (☐ ☑ ☒) and the small e written above vowels in old
German print (U+0364) are left out.
"""
import re
import sys
import unicodedata
from collections import Counter


def normal(text: str) -> str:
    return "".join(unicodedata.normalize("NFKC", text).split())


def distance(a: str, b: str) -> int:
    if len(a) < len(b):
        a, b = b, a
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1,
                               previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


HAN = r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]"
WIDE = r"[\u3000-\u303f\uff00-\uff65]"


def bag(truth: str, read: str) -> int:
    t, r = Counter(truth), Counter(read)
    return max(sum((t - r).values()), sum((r - t).values()))


def han_blanks(text: str):
    """Neighbouring Han characters on one line, and how many have blanks between."""
    pairs = blanks = 0
    for line in text.splitlines():
        for m in re.finditer(f"(?=({HAN})([ \t\u3000]*)({HAN}))", line):
            pairs += 1
            blanks += bool(m.group(2))
    return pairs, blanks


def main() -> int:
    truth = open(sys.argv[1], encoding="utf-8").read()
    truth = re.sub("[\u2610\u2611\u2612\u0364]", "", truth)
    recognised = open(sys.argv[2], encoding="utf-8", errors="replace").read()
    t, r = normal(truth), normal(recognised)
    cer = distance(t, r) / max(len(t), 1)
    pairs, blanks = han_blanks(recognised)
    share = blanks / pairs if pairs else 0.0
    print(f"cer {cer:.4f} bag {bag(t, r) / max(len(t), 1):.4f} blanks {share:.4f} han {pairs}"
          f" hanchars {len(re.findall(HAN, recognised))} wide {len(re.findall(WIDE, recognised))}"
          f" chars {len(r)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
