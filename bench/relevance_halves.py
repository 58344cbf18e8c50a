#!/usr/bin/env python3
"""Scores run files on two halves of a collection's queries, so a ranking
change can be decided on one half and confirmed on the other:

    relevance_halves.py IR_EVAL QRELS QUERIES.tsv RUN [RUN ...]

Half A holds the queries at odd lines of QUERIES.tsv (1st, 3rd, ...), half B
the others. Prints nDCG@10, Recall@100 and MAP of each run on each half,
from IR_EVAL's per-query figures (averaged over the half's judged queries).
"""
import subprocess
import sys


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    ir_eval, qrels, queries = sys.argv[1:4]
    with open(queries, encoding="utf-8") as f:
        order = [line.split("\t", 1)[0] for line in f if "\t" in line]
    half = {q: "AB"[i % 2] for i, q in enumerate(order)}
    print("%-40s %-4s %8s %10s %7s %8s" % ("run", "half", "nDCG@10", "Recall@100", "MAP", "queries"))
    for run in sys.argv[4:]:
        out = subprocess.run([sys.executable, ir_eval, qrels, run, "--per-query"],
                             capture_output=True, text=True, check=True).stdout
        figures = {"A": [], "B": []}
        for line in out.splitlines():
            parts = line.split()
            if line.startswith("  ") and len(parts) == 5 and parts[0] in half:
                figures[half[parts[0]]].append([float(x) for x in parts[1:4]])
        for name in "AB":
            rows = figures[name]
            means = [sum(r[i] for r in rows) / len(rows) if rows else 0.0 for i in range(3)]
            print("%-40s %-4s %8.4f %10.4f %7.4f %8d" % (run[-40:], name, *means, len(rows)))


if __name__ == "__main__":
    main()
