#!/usr/bin/env bash
# Builds the seed corpora of the fuzz targets into OUT (default build/fuzz/seeds):
#   OUT/archives   whole archives: the small fixtures and archives made here with Info-ZIP zip,
#                  7z (deflated; LZMA with and without the end marker) and Python's zipfile
#                  (stored, deflated, encrypted, folders, odd names, comment, stub); seeds of
#                  fuzz_load and fuzz_extract, with fuzz_extract's plans of links (plan-*)
#   OUT/decoders   raw item data of every method, cut from the fixtures and the archives
#                  above, in fuzz_decoders' layout (variant byte, expected size / 16, data)
#   OUT/inflate    raw deflate streams of a few shapes in fuzz_inflate_threads' layout (settings
#                  byte, expected size, data), a few chunks long, with small blocks and large
#   OUT/masks      masks and names for fuzz_mask
#   OUT/spans      plans of fuzz_span: the whole set at a few image sizes, and single changes of
#                  its directory and image files
#   OUT/bzip2      streams of several bzip2 blocks for fuzz_bzip2_threads
# Nothing here is checked in; the script runs in a few seconds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
out="${1:-$repo/build/fuzz/seeds}"
fixtures="$(cd "$repo/.." && pwd)/shared/fixtures"
rm -rf "$out"
mkdir -p "$out/archives" "$out/decoders" "$out/inflate" "$out/masks" "$out/spans" "$out/bzip2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ---- Archives made here
(
    cd "$work"
    mkdir -p src/dir/sub
    printf 'hello, world\n' > src/a.txt
    head -c 3000 /dev/zero | tr '\0' 'x' > src/dir/rep.txt
    python3 -c 'import random; random.seed(1); print("".join(random.choice("abcdefgh \n") for _ in range(5000)))' > src/dir/sub/mixed.txt
    : > src/empty.txt
    cd src
    zip -q -X -0 ../stored.zip a.txt dir/rep.txt
    zip -q -X -9 -r ../deflated.zip .
    zip -q -X -P fuzz ../encrypted.zip a.txt dir/sub/mixed.txt
    zip -q -X -z ../comment.zip a.txt <<<'a comment'
    if command -v 7z >/dev/null; then
        7z a -bd -mx=9 ../7z.zip a.txt dir >/dev/null
        7z a -bd -tzip -mm=LZMA ../7z-lzma.zip a.txt dir >/dev/null
        7z a -bd -tzip -mm=LZMA:eos=off ../7z-lzma-noeos.zip a.txt dir >/dev/null
        7z a -bd -tzip -mm=Deflate64 ../deflate64.zip a.txt dir >/dev/null
        7z a -bd -tzip -mm=BZip2 -mx=1 ../bzip2-7z.zip a.txt dir >/dev/null
        7z a -bd -tzip -mm=XZ ../xz-7z.zip a.txt dir >/dev/null
        7z a -bd -tzip -mm=PPMd:o=6 ../ppmd-7z.zip a.txt dir >/dev/null
        7z a -bd -tzip -mm=PPMd:o=16:mem=1m:a=1 ../ppmd-7z-o16.zip a.txt dir >/dev/null
    fi
    zip -q -X -r -Z bzip2 ../bzip2.zip .
    # Zip64: blocks in the central records and the Zip64 end record (-fz), and zip reading
    # standard input into a pipe (a Zip64 block in the local header, an 8-byte descriptor).
    zip -q -X -fz ../zip64.zip a.txt dir/rep.txt empty.txt
    zip -q -X -fz -0 ../zip64-stored.zip a.txt
    zip -q -X - - < a.txt | cat > ../zip64-pipe.zip
)
cp "$work"/*.zip "$out/archives/"
python3 - "$out/archives" <<'PY'
import io, sys, zipfile
out = sys.argv[1]
def make(name, entries, comment=b"", prefix=b""):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for n, data, method in entries:
            z.writestr(zipfile.ZipInfo(n), data, compress_type=method)
        z.comment = comment
    open(f"{out}/{name}", "wb").write(prefix + buf.getvalue())
S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
make("names.zip", [("../../up.txt", b"up", S), ("/abs.txt", b"abs", S), ("C:/drive.txt", b"c", S),
                   ("dir/", b"", S), ("dir/in.txt", b"in" * 50, D), ("Case.txt", b"1", S), ("case.txt", b"2", S)])
make("bomb.zip", [("zeros.bin", b"\0" * 200000, D)])
make("stub.zip", [("a.txt", b"stubbed", D)], prefix=b"MZ" + b"\0" * 62)
make("empty.zip", [])
# Zip64 records where Python writes them, its threshold lowered: offsets in the central blocks,
# the Zip64 end record with all-ones fields in the end record, behind a stub.
limit = zipfile.ZIP64_LIMIT
zipfile.ZIP64_LIMIT = 40
make("zip64-offsets.zip", [("a.txt", b"first" * 20, S), ("b.txt", b"second" * 30, D), ("c/", b"", S)])
make("zip64-stub.zip", [("a.txt", b"stubbed" * 9, D), ("b.txt", b"x", S)], prefix=b"MZ" + b"\0" * 62)
zipfile.ZIP64_LIMIT = limit
PY
for f in "$fixtures"/legacy/*.zip "$fixtures"/legacy/*.ZIP; do
    cp "$f" "$out/archives/$(basename "$f")"
done

# ---- Raw item data for the decoders
python3 - "$out/decoders" "$out/archives" "$fixtures" <<'PY'
import os, struct, sys, zlib
out, archives, fixtures = sys.argv[1:4]
files = [os.path.join(archives, f) for f in sorted(os.listdir(archives))]
files += [os.path.join(fixtures, "pkzip", f) for f in sorted(os.listdir(os.path.join(fixtures, "pkzip")))]
seen = 0
def variant(method, flag):
    if method == 0:
        return 0
    if method == 8:
        return 2
    if method == 1:
        return 3
    if 2 <= method <= 5:
        return 4 + method - 2
    if method == 6:
        return 8 + (2 if flag & 2 else 0) + (1 if flag & 4 else 0)
    if method == 14:
        return 13 if flag & 2 else 12
    if method == 9:
        return 14
    if method == 12:
        return 15
    if method == 95:
        return 17
    if method == 93:
        return 16
    if method == 98:
        return 18
    return None
for path in files:
    data = open(path, "rb").read()
    pos = data.find(b"PK\x03\x04")
    while pos >= 0 and pos + 30 <= len(data):
        (sig, ver, flag, method, t, d, crc, csize, usize, nlen, xlen) = struct.unpack_from("<IHHHHHIIIHH", data, pos)
        start = pos + 30 + nlen + xlen
        v = variant(method, flag)
        if v is not None and not flag & 1 and csize > 0:
            raw = data[start:start + min(csize, 32768)]
            size = min(usize, 0xFFFF * 16) // 16
            open(f"{out}/{os.path.basename(path)}-{seen}", "wb").write(bytes([v]) + struct.pack("<H", size) + raw)
            seen += 1
        pos = data.find(b"PK\x03\x04", start)
# Streams no archive here holds: plain raw deflate of every level, and stored+encrypted plain text.
for level in (0, 1, 6, 9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    raw = c.compress(b"abcabcabd" * 300 + bytes(range(256))) + c.flush()
    open(f"{out}/deflate-{level}", "wb").write(bytes([2]) + struct.pack("<H", 3000 // 16) + raw)
open(f"{out}/encrypted-stored", "wb").write(bytes([1, 2, 0]) + b"plain text behind the header")
# LZMA with the end marker (Python's raw LZMA1 always writes it) at a few lc/lp/pb, behind
# zip's four-byte header and the properties; as variant 12 the marker stands at the size.
import lzma
for i, (lc, lp, pb, dict_size) in enumerate([(3, 0, 2, 1 << 16), (0, 2, 0, 4096), (4, 0, 4, 1 << 20), (1, 3, 1, 8192)]):
    data = (b"abcabcabd" * 300 + bytes(range(256)) + b"\0" * 2000)[: 4000 + i * 16]
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}])
    props = bytes([(pb * 5 + lp) * 9 + lc]) + struct.pack("<I", dict_size)
    for v in (12, 13):
        open(f"{out}/lzma-{i}-{v}", "wb").write(bytes([v]) + struct.pack("<H", len(data) // 16) + b"\x10\x02\x05\x00" + props + raw)
# bzip2 streams of a few shapes: several blocks, long runs, every byte value, two streams.
import bz2
shapes = {"text": b"the bzip2 block sort " * 900, "runs": b"a" * 300 + b"b" * 5 + b"c" * 1000,
          "bytes": bytes(range(256)) * 4}
for name, data in shapes.items():
    for level in (1, 9):
        raw = bz2.compress(data, level)
        open(f"{out}/bzip2-{name}-{level}", "wb").write(bytes([15]) + struct.pack("<H", len(data) // 16 + 1) + raw)
two = bz2.compress(b"first ") + bz2.compress(b"second")
open(f"{out}/bzip2-two-streams", "wb").write(bytes([15, 1, 0]) + two)
import random
# xz streams: each check type, the x86 and delta filters, incompressible bytes (stored chunks),
# two streams with padding between.
code = bytes(b for i in range(600) for b in (0xE8, i % 256, (i * 7) % 256, 0, 0, 0x48, 0x89, 0xE5))
xz_data = {"text": b"the xz block index check " * 160, "code": code, "random": bytes(random.Random(95).getrandbits(8) for _ in range(1024))}
xz_chains = {"plain": [{"id": lzma.FILTER_LZMA2, "preset": 6}],
             "x86": [{"id": lzma.FILTER_X86}, {"id": lzma.FILTER_LZMA2, "preset": 1}],
             "delta": [{"id": lzma.FILTER_DELTA, "dist": 4}, {"id": lzma.FILTER_LZMA2, "preset": 6}]}
for check in (lzma.CHECK_NONE, lzma.CHECK_CRC32, lzma.CHECK_CRC64, lzma.CHECK_SHA256):
    for dname, data in xz_data.items():
        for cname, chain in xz_chains.items():
            raw = lzma.compress(data, format=lzma.FORMAT_XZ, check=check, filters=chain)
            open(f"{out}/xz-{check}-{dname}-{cname}", "wb").write(bytes([17]) + struct.pack("<H", len(data) // 16) + raw)
two = lzma.compress(b"first stream 16b") + bytes(4) + lzma.compress(b"second stream 16")
open(f"{out}/xz-two-streams", "wb").write(bytes([17, 2, 0]) + two)
# Zstandard frames by the zstd tool: a few levels, with and without the checksum, two frames
# and a skippable one in one item.
import shutil, subprocess
if shutil.which("zstd"):
    def zstd(data, *opts):
        return subprocess.run(["zstd", "-q", "-c"] + list(opts), input=data, stdout=subprocess.PIPE, check=True).stdout
    data = (b"the zstd frame with literals and sequences " * 60 + bytes(range(256)) * 3 + b"\0" * 3000)[:6400]
    for opts in (["-1"], ["-3", "--no-check"], ["-19"], ["--fast=3"], ["-9", "--no-check"]):
        name = "-".join(o.strip("-") for o in opts)
        open(f"{out}/zstd-{name}", "wb").write(bytes([16]) + struct.pack("<H", len(data) // 16) + zstd(data, *opts))
    two = zstd(data[:1600], "-3") + struct.pack("<II", 0x184D2A50, 3) + b"abc" + zstd(data[1600:], "-5")
    open(f"{out}/zstd-frames", "wb").write(bytes([16]) + struct.pack("<H", len(data) // 16) + two)
PY

# ---- Streams of several bzip2 blocks, in fuzz_bzip2_threads' layout (false starts and abort,
# their distance, expected size / 64, data): level-1 blocks of 100 KB of text that compresses
# well, so that a stream of four blocks stays below 20 KB; one of them with two streams.
python3 - "$out/bzip2" <<'PY'
import bz2, random, struct, sys
out = sys.argv[1]
r = random.Random(1)
words = [b"ab", b"ba", b"aab", b"c", b"abc", b"\n"]
def text(size):
    parts, n = [], 0
    while n < size:
        w = r.choice(words) * r.randint(1, 30)
        parts.append(w)
        n += len(w)
    return b"".join(parts)[:size]
def seed(name, mode, distance, data, packed):
    open(f"{out}/{name}", "wb").write(bytes([mode, distance]) + struct.pack("<H", len(data) // 64 + 1) + packed)
a, b = text(420000), text(150000)
seed("four-blocks", 0, 0, a, bz2.compress(a, 1))
seed("four-blocks-false-starts", 3, 40, a, bz2.compress(a, 1))
seed("two-streams", 0, 0, a + b, bz2.compress(a, 1) + bz2.compress(b, 2))
seed("abort-at-30", 30 << 2, 0, a, bz2.compress(a, 1))
PY

# ---- Deflate streams for fuzz_inflate_threads: several 4 KB chunks each
python3 - "$out/inflate" <<'PY'
import random, struct, sys, zlib
out = sys.argv[1]
random.seed(5)
words = [b"the ", b"block ", b"window ", b"#include <stdio.h>\n", b"return 0;\n", b"    ", b"chunk ", b"\n"]
text = b"".join(random.choice(words) for _ in range(6000))
noise = bytes(random.getrandbits(8) for _ in range(20000))
shapes = {"text": text, "noise": noise, "mixed": text[:20000] + noise[:8000] + b"a" * 20000 + text[20000:]}
for name, data in shapes.items():
    for level, mem in ((1, 2), (6, 4), (9, 9), (0, 8)):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, mem)
        raw = c.compress(data) + c.flush()
        for flags in (0, 3, 4):
            open(f"{out}/{name}-{level}-{mem}-{flags}", "wb").write(bytes([flags]) + struct.pack("<I", len(data))[:3] + raw)
PY

# ---- Masks
printf '*.*\0dir\\file.txt' > "$out/masks/star-dot-star"
printf '*.txt\0A.TXT' > "$out/masks/ext"
printf 'dir\\*\0dir\\sub\\x' > "$out/masks/folder"
printf 'a?c[d-f]*\0abcexyz' > "$out/masks/set"
printf '*a*a*a*a*a*a*b\0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' > "$out/masks/backtrack"
# ---- Plans for fuzz_span (see its opening comment): image size, handler bit, then operations
python3 - "$out/spans" <<'PY'
import struct, sys
out = sys.argv[1]
def op(code, index, value):
    return bytes([code, index]) + struct.pack("<I", value)
plans = {
    "whole-128": b"\x00\x00", "whole-320": b"\x03\x00", "whole-1088-handler": b"\x0f\x01",
    "image-1-gone-after-open": b"\x03\x00" + op(6, 0, 1),
    "image-0-gone-after-open": b"\x03\x01" + op(6, 0, 0),
    "image-2-gone-before-open": b"\x03\x00" + op(5, 0, 2),
    "item-2-names-disk-9": b"\x01\x00" + op(0, 2, 9),
    "item-4-offset-less-16": b"\x02\x00" + op(7, 4, (1 << 16) | 0xFFF0),
    "item-6-claims-more": b"\x03\x00" + op(2, 6, 100000) + op(3, 6, 100000),
    "directory-offset-3": b"\x03\x00" + op(4, 5, 3),
}
# The end record written as data, where an image's end may cut it, at every image size.
for i in range(16):
    plans["whole-cut-end-%d" % (128 + 64 * i)] = bytes([i, 2 | ((i * 5 % 64) << 2)])
for name, data in plans.items():
    open(f"{out}/{name}", "wb").write(data)
PY
count() { find "$1" -mindepth 1 -maxdepth 1 | wc -l; }
# ---- Plans of fuzz_extract: links, and files below them (lines of a kind, a name, '>' the rest)
plan() { printf 'L%b' "$2" > "$out/archives/plan-$1"; }
plan self-then-parent 'la>.\nlb>a/..\nfb/pwned.txt>pwned'
plan before-its-link 'll1>l2/..\nll2>.\nfl1/pwned.txt>pwned'
plan deep 'la>.\nlb>a/a/a/a/a/a/a/a/../../../../../../../../../..\nfb/pwned.txt>pwned'
plan climb-from-top 'ld/b>..\nla>d/b/..\nfa/planted.txt>planted'
plan colon 'lxy:c>..\nfxy:c/pwned.txt>pwned\nfsub/ab:cd.txt>x'
plan inside 'dd\nld/up>../a.txt\nfa.txt>text\nld/top>..\nfd/top/x.txt>x\nlgood>d/up'

echo "seeds in $out: $(count "$out/archives") archives, $(count "$out/decoders") decoder streams, $(count "$out/masks") masks, $(count "$out/spans") span plans, $(count "$out/bzip2") bzip2 streams"
