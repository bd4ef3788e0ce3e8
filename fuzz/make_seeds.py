#!/usr/bin/env python3
"""Writes seed inputs for one fuzz target into a folder.

Every seed is made here from synthetic data: text, runs, random bytes and
small edge cases, compressed with Python's zlib at several levels and
strategies. The first bytes of each seed are the target's parameters (see
the target's source for their meaning)."""
import gzip
import os
import random
import sys
import zlib


def samples():
    rnd = random.Random(1)
    words = b"the deflate stream window match literal length distance block huffman of and".split()
    text = b" ".join(rnd.choice(words) for _ in range(3000))
    yield b""
    yield b"a"
    yield b"abcabcabcabcabcabcabc"
    yield bytes(1000)
    yield bytes(rnd.getrandbits(8) for _ in range(3000))
    yield text
    yield bytes(rnd.choice(b"ab") for _ in range(5000))
    yield bytes(range(256)) * 40


def streams():
    for data in samples():
        for level in (0, 1, 6, 9):
            for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE):
                for wbits in (-15, 15):
                    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
                    yield wbits, data, c.compress(data) + c.flush()


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(2)
    seeds = []
    if target == "inflate":
        for wbits, _, s in streams():
            seeds.append(bytes([1 if wbits > 0 else 0, rnd.getrandbits(8), rnd.getrandbits(8)]) + s)
    elif target == "gzip":
        for data in samples():
            for level in (1, 6, 9):
                member = gzip.compress(data, compresslevel=level, mtime=0)
                seeds.append(bytes([rnd.getrandbits(8), rnd.getrandbits(8)]) + member)
                seeds.append(bytes([rnd.getrandbits(8), rnd.getrandbits(8)]) + member + member)
    elif target == "roundtrip":
        for data in samples():
            for level in range(10):
                seeds.append(bytes([level, rnd.getrandbits(8), rnd.getrandbits(8)]) + data[:4000])
    elif target == "index":
        # Changes to the target's own index (mode 0, CRC made to match; mode
        # 2, CRC left as it falls) and whole files (mode 1).
        seeds.append(b"\x00")
        for mode in (0, 2):
            for n in (1, 2, 8):
                seeds.append(bytes([mode]) + bytes(rnd.getrandbits(8) for _ in range(3 * n)))
        # Every field of the header and of the first two point records.
        fields = [8, 12, 16, 24, 32, 40, 48, 52, 56, 60]
        for record in (64, 124):
            fields += [record + at for at in (0, 8, 16, 24, 28, 32, 36, 40, 44, 48, 52, 56)]
        for at in fields:
            seeds.append(bytes([0, at & 255, at >> 8, 1 + rnd.getrandbits(7)]))
        seeds.append(b"\x01")
        seeds.append(b"\x01zqGZidx\n" + bytes(60))
        # gztool's format (mode 5): one point, at the first member's deflate
        # data, and a size.
        gztool = bytes(8) + b"gzipindx" + (1).to_bytes(8, "big") * 2
        gztool += (0).to_bytes(8, "big") + (10).to_bytes(8, "big") + bytes(8) + (300000).to_bytes(8, "big")
        seeds.append(b"\x05" + gztool)
        seeds.append(b"\x01" + gzip.compress(b"not an index", mtime=0))
    else:
        sys.exit("unknown target " + target)
    for i, s in enumerate(seeds):
        with open(os.path.join(folder, "seed-%04d" % i), "wb") as f:
            f.write(s)


if __name__ == "__main__":
    main()
