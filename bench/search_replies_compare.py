#!/usr/bin/env python3
"""GET /search replies of two servers, byte for byte (latency_ms aside).

    python3 bench/search_replies_compare.py URL_A URL_B QUERIES.tsv

Both servers serve copies of the same data (e.g. the previous build and this
one on the 100k benchmark corpus). Every benchmark query is asked with a
table of page sizes and offsets, plus forms that take the pipeline's other
roads (a file name, a quoted phrase, a negation, a field filter, a query
with a rare word that the term graph widens). Prints the first differences
and how many replies differ per page asked; exits 1 when any reply differs.
"""
import re
import sys
import urllib.parse
import urllib.request

PAGES = [(20, 0), (10, 0), (1, 0), (100, 0), (20, 20), (7, 53), (20, 1000)]
EXTRA = ['kernel "memory barrier"', "driver -usb", "title:kernel scheduler", "makefile Kconfig",
         "README.rst install", "zzzyqx", "ext4 journal xyzzyplugh", "caf\u00e9 na\u00efve", ""]
LATENCY = re.compile(rb'"latency_ms": [^,}]*')


def fetch(base, q, top_k, offset):
    url = f"{base}/search?" + urllib.parse.urlencode({"q": q, "top_k": top_k, "offset": offset})
    try:
        with urllib.request.urlopen(url, timeout=60) as reply:
            return reply.status, LATENCY.sub(b'"latency_ms": 0', reply.read())
    except urllib.error.HTTPError as error:
        return error.code, LATENCY.sub(b'"latency_ms": 0', error.read())


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    url_a, url_b, tsv = sys.argv[1:]
    queries = [line.rstrip("\n").split("\t", 1)[1] for line in open(tsv, encoding="utf-8") if "\t" in line]
    asked = differing = 0
    by_page = {}
    for q in queries + EXTRA:
        pages = PAGES if q in EXTRA or queries.index(q) % 10 == 0 else PAGES[:1]
        for top_k, offset in pages:
            asked += 1
            a, b = fetch(url_a, q, top_k, offset), fetch(url_b, q, top_k, offset)
            if a == b:
                continue
            differing += 1
            by_page[(top_k, offset)] = by_page.get((top_k, offset), 0) + 1
            if differing <= 5:
                print(f"differs: q={q!r} top_k={top_k} offset={offset}\n  A {a[0]} {a[1][:300]!r}\n  B {b[0]} {b[1][:300]!r}")
    for (top_k, offset), count in sorted(by_page.items()):
        print(f"  top_k={top_k} offset={offset}: {count} differ")
    print(f"{asked} replies compared, {differing} differ")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
