#!/usr/bin/env python3
"""Writes a copy of a relevance collection whose documents give their title
once: the first line (the title) is kept and a repeat of it at the start of
the text below is dropped, as in most titled documents (a title line, then
an abstract or body that does not restate it). Queries and judgements are
copied unchanged, so both layouts score against the same judgements:

    relevance_title_once.py SRC_COLLECTION DST_COLLECTION

A collection folder holds docs/<doc_id>.txt, queries.tsv and qrels.tsv.
Prints how many documents lost a repeated title.
"""
import os
import shutil
import sys


def without_repeat(text):
    """The text with the words of its first line dropped from the start of
    the lines below, when they stand there in the same order."""
    title, _, body = text.partition("\n")
    words = title.split()
    if not words or body.split()[:len(words)] != words:
        return text, False
    pos = 0
    for word in words:
        pos = body.index(word, pos) + len(word)
    return title + "\n" + body[pos:].lstrip(" \t\n"), True


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1:3]
    os.makedirs(os.path.join(dst, "docs"), exist_ok=True)
    for name in ("queries.tsv", "qrels.tsv"):
        shutil.copyfile(os.path.join(src, name), os.path.join(dst, name))
    dropped = 0
    for name in sorted(os.listdir(os.path.join(src, "docs"))):
        with open(os.path.join(src, "docs", name), encoding="utf-8") as f:
            text, changed = without_repeat(f.read())
        dropped += changed
        with open(os.path.join(dst, "docs", name), "w", encoding="utf-8") as f:
            f.write(text)
    print("title given once: %d documents lost a repeated title" % dropped)


if __name__ == "__main__":
    main()
