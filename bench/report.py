#!/usr/bin/env python3
"""Prints ZIRN's engine figures beside the anchors of the same run.

   report.py RESULTS_DIR SIZE

Reads zirn_SIZE.out/.time (engine_bench) and the anchor results that
run_anchors.sh wrote into the same folder (fts5_*, xapian_*, inmem_*).
"""
import os
import re
import sys

TARGETS = {
    "100k": {"retrieve_p50": 3.0, "build_vs_fts5": 0.5},
    "1m": {"retrieve_p50": 20.0, "build_s": 60.0},
}


def read(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except OSError:
        return ""


def field(text, label, key, kind="all"):
    """Value of key=... on the line that starts with label (and type=kind)."""
    for line in text.splitlines():
        if not line.startswith(label + "\t"):
            continue
        if "type=" in line and f"type={kind}\t" not in line + "\t":
            continue
        match = re.search(rf"\b{key}=([0-9.]+)", line)
        if match:
            return float(match.group(1))
    return None


def wall_and_rss(path):
    text = read(path)
    wall = rss = None
    match = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([0-9.]+)", text)
    if match:
        hours = float(match.group(1) or 0)
        wall = hours * 3600 + float(match.group(2)) * 60 + float(match.group(3))
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    if match:
        rss = int(match.group(1)) / 1024
    return wall, rss


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(a, b):
    return "-" if a is None or b in (None, 0) else f"{a / b:.2f}x"


def main():
    res, size = sys.argv[1], sys.argv[2]
    zirn = read(os.path.join(res, f"zirn_{size}.out"))
    fts5 = read(os.path.join(res, f"fts5_query_{size}.txt"))
    xapian = read(os.path.join(res, f"xapian_query_{size}.txt"))
    inmem = read(os.path.join(res, f"inmem_{size}.out"))
    fts5_wall, fts5_rss = wall_and_rss(os.path.join(res, f"fts5_build_{size}.time"))
    _, inmem_rss = wall_and_rss(os.path.join(res, f"inmem_{size}.time"))
    _, zirn_rss = wall_and_rss(os.path.join(res, f"zirn_{size}.time"))
    inmem_build = field(inmem, "inmem_build", "build_s")

    build = field(zirn, "zirn_build", "index_corpus_s")
    build_cpu = field(zirn, "zirn_build", "index_cpu_s")
    index_mb = field(zirn, "zirn_build", "index_MB")
    rows = [
        ("BM25 first stage top-10 p50 ms", field(zirn, "zirn_first_stage", "p50_ms"),
         field(fts5, "fts5_or", "p50_ms"), field(xapian, "xapian_or", "p50_ms"), field(inmem, "inmem_or", "p50_ms")),
        ("BM25 first stage top-10 p95 ms", field(zirn, "zirn_first_stage", "p95_ms"),
         field(fts5, "fts5_or", "p95_ms"), field(xapian, "xapian_or", "p95_ms"), field(inmem, "inmem_or", "p95_ms")),
        ("full retrieve top-10 p50 ms", field(zirn, "zirn_retrieve", "p50_ms"),
         field(fts5, "fts5_native", "p50_ms"), field(xapian, "xapian_native", "p50_ms"),
         field(inmem, "inmem_native", "p50_ms")),
        ("full retrieve top-10 p95 ms", field(zirn, "zirn_retrieve", "p95_ms"),
         field(fts5, "fts5_native", "p95_ms"), field(xapian, "xapian_native", "p95_ms"),
         field(inmem, "inmem_native", "p95_ms")),
        ("build s (index_corpus)", build, fts5_wall, None, inmem_build),
        ("peak RSS MB (whole process)", zirn_rss, fts5_rss, None, inmem_rss),
        ("index MB (without stored texts)", index_mb, None, None, inmem_rss),
    ]
    print(f"\nZIRN core index, {size} chunks (first stage vs or-mode anchors; retrieve vs native anchors)")
    header = f"{'measure':34} {'ZIRN':>9} {'FTS5':>9} {'Xapian':>9} {'in-mem':>9} {'/FTS5':>8} {'/in-mem':>8}"
    print(header)
    print("-" * len(header))
    for name, ours, fts, xap, mem in rows:
        digits = 0 if "MB" in name else (2 if " s " in name + " " else 3)
        print(f"{name:34} {fmt(ours, digits):>9} {fmt(fts, digits):>9} {fmt(xap, digits):>9} {fmt(mem, digits):>9} "
              f"{ratio(ours, fts):>8} {ratio(ours, mem):>8}")
    print(f"index_corpus CPU time: {fmt(build_cpu, 2)} s")
    target = TARGETS.get(size, {})
    if "retrieve_p50" in target:
        print(f"target: full retrieve p50 under {target['retrieve_p50']} ms")
    if "build_vs_fts5" in target:
        print(f"target: build at most {target['build_vs_fts5']}x FTS5's; first stage within 2x of in-memory or-mode; "
              "index memory at most 1.5x in-memory RSS")
    if "build_s" in target:
        print(f"target: build under {target['build_s']} s on 2 cores")


if __name__ == "__main__":
    main()
