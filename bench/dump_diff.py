#!/usr/bin/env python3
"""Compares two `wave_bench --dump` files (query, rank, id, score per line):
prints every rank whose id differs, then how many scores differ and by how
much at most. Exit status 1 when an id differs or a score differs by more
than TOLERANCE (default 1e-9).
usage: dump_diff.py BEFORE AFTER [TOLERANCE]"""
import sys
a=[l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
b=[l.rstrip('\n').split('\t') for l in open(sys.argv[2])]
assert len(a)==len(b), (len(a),len(b))
ids=0; maxd=0; maxrel=0; diffscores=0
for x,y in zip(a,b):
    assert x[0]==y[0] and x[1]==y[1]
    if x[2]!=y[2]: ids+=1; print('ID', x, y)
    d=abs(float(x[3])-float(y[3]))
    if d>0: diffscores+=1
    maxd=max(maxd,d); maxrel=max(maxrel, d/max(1e-300,abs(float(x[3]))))
print('rows',len(a),'id mismatches',ids,'scores differing',diffscores,'max abs diff',maxd,'max rel',maxrel)
tolerance=float(sys.argv[3]) if len(sys.argv)>3 else 1e-9
sys.exit(1 if ids or maxd>tolerance else 0)
