#!/bin/bash
# Makes the archives the integration tests read, with the peer tools of this machine
# (Info-ZIP zip, 7-Zip, Python's zipfile). Usage: make_testdata.sh <test data folder>
#
# Each section writes into its own subfolder and finishes with a stamp file, so running the
# script again does nothing that is already done (bump a section's stamp to remake it).
set -euo pipefail

OUT="${1:?usage: make_testdata.sh <test data folder>}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
FIXTURES="$(cd "$HERE/../../../shared/fixtures" 2>/dev/null && pwd || true)"
mkdir -p "$OUT"

# ---- Loading archives (zip/Abziptyp): real archives of several writers and their oracles --------
#
# For every archive X.zip an oracle X.zip.expect lists what Python's zipfile reads from its
# central directory, one "key value" per line; names are given as hex bytes, both as stored and
# as the name the loader should report (UTF-8 where bit 11 is set or a Unix tool stored valid
# UTF-8, otherwise code page 437), written here in UTF-8.
make_zipload() (
    # A subshell: the locale and time zone set here stay in this section.
    local D="$OUT/zipload"
    local STAMP="$D/.stamp-3"
    [ -f "$STAMP" ] && return 0
    rm -rf "$D"
    mkdir -p "$D/src/dir/sub" "$D/src/dir/empty"
    export LC_ALL=C.UTF-8
    local TZ=UTC
    export TZ

    # Sources: small texts, an empty file, names outside ASCII, and incompressible data large
    # enough to span 64 KB parts. Fixed content and times, so every run makes the same bytes.
    python3 - "$D/src" <<'PY'
import os, random, sys
src = sys.argv[1]
def put(name, data):
    p = os.path.join(src, name)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, 'wb').write(data)
put('a.txt', b'hello\n' * 50)
put('dir/b.txt', b'second file\r\n' * 3)
put('dir/sub/c.dat', bytes(range(256)) * 4)
put('empty.txt', b'')
put('README', b'no dot in this name\n')
put('gr\u00fc\u00dfe.txt', 'Gr\u00fc\u00dfe\n'.encode())
put('\u65e5\u672c.txt', b'nihon\n')
r = random.Random(1)
put('big.bin', bytes(r.getrandbits(8) for _ in range(200000)))
PY
    find "$D/src" -exec touch -d '2021-03-04 05:06:08' {} +

    (
        cd "$D/src"
        zip -q -r ../izip-plain.zip a.txt README empty.txt dir
        zip -q -P secret ../izip-pw.zip a.txt dir/b.txt empty.txt
        zip -q -0 -P secret ../izip-pw-stored.zip a.txt dir/b.txt
        printf 'An archive comment\nover two lines' | zip -q -z ../izip-comment.zip a.txt
        zip -q ../izip-names.zip 'grüße.txt' '日本.txt' a.txt
        7z a -tzip -bd -bso0 -bsp0 ../7z.zip a.txt dir 'grüße.txt' '日本.txt' >/dev/null
        7z a -tzip -bd -bso0 -bsp0 -psecret ../7z-pw.zip a.txt >/dev/null
        # zip writing to a pipe makes zip64 records, which the loader does not read.
        printf 'x\n' | zip -q - - > ../izip-pipe.zip
        # Executable stub + archive, offsets adjusted to count from the file's start.
        zip -q ../sfx-part.zip a.txt dir/b.txt
        python3 -c "import sys; sys.stdout.buffer.write(b'MZ' + bytes(range(256)) * 6)" > ../stub.bin
        cat ../stub.bin ../sfx-part.zip > ../sfx.exe
        zip -q -A ../sfx.exe
        # A spanned set of 64 KB parts, renamed from Info-ZIP's order (x.z01 ... x.zip, the last
        # holding the end record) into the one this loader follows: x.zip first, then x.z01 ...
        zip -q -s 64k ../izspan.zip big.bin a.txt
    )
    (
        cd "$D"
        mkdir -p span
        local parts=(izspan.z0*)
        local n=${#parts[@]}
        mv izspan.z01 span/x.zip
        for ((i = 2; i <= n; i++)); do mv "$(printf 'izspan.z%02d' "$i")" "span/$(printf 'x.z%02d' $((i - 1)))"; done
        mv izspan.zip "span/$(printf 'x.z%02d' "$n")"
    )

    python3 - "$D" <<'PY'
import io, os, struct, sys, zipfile
d = sys.argv[1]
src = os.path.join(d, 'src')
def rd(n): return open(os.path.join(src, n), 'rb').read()
when = (2021, 3, 4, 5, 6, 8)

# Written by Python: deflated and stored items, a folder entry, a name outside ASCII (bit 11).
with zipfile.ZipFile(os.path.join(d, 'py.zip'), 'w') as z:
    z.comment = b'python comment'
    for name, comp in (('a.txt', zipfile.ZIP_DEFLATED), ('README', zipfile.ZIP_STORED),
                       ('dir/', zipfile.ZIP_STORED), ('dir/b.txt', zipfile.ZIP_DEFLATED),
                       ('gr\u00fc\u00dfe.txt', zipfile.ZIP_DEFLATED)):
        info = zipfile.ZipInfo(name, when)
        info.compress_type = comp
        info.external_attr = (0o40755 << 16) | 0x10 if name.endswith('/') else (0o100644 << 16)
        z.writestr(info, b'' if name.endswith('/') else rd(name))

# Written to a pipe: no seeking back, so data descriptors follow the data and the local headers
# hold zero CRC and sizes.
class Pipe(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def seekable(self): return False
    def write(self, b): self.buf += b; return len(b)
    def tell(self): raise OSError('not seekable')
p = Pipe()
with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:
    for name in ('a.txt', 'dir/b.txt', 'empty.txt'):
        with z.open(zipfile.ZipInfo(name, when), 'w') as f:
            f.write(rd(name))
open(os.path.join(d, 'py-stream.zip'), 'wb').write(bytes(p.buf))

# An archive comment that holds the end record's signature: the backward search takes the one
# inside the comment, whose directory offset (0) leads to a local header.
fake = b'PK\x05\x06' + struct.pack('<HHHHIIH', 0, 0, 1, 1, 46, 0, 0)
with zipfile.ZipFile(os.path.join(d, 'comment-sig.zip'), 'w') as z:
    z.comment = b'see: ' + fake + b' end'
    z.writestr(zipfile.ZipInfo('a.txt', when), rd('a.txt'))

def valid_utf8(b):
    try:
        b.decode('utf-8')
        return True
    except UnicodeDecodeError:
        return False

def oracle(path, out):
    with zipfile.ZipFile(path) as z:
        lines = ['comment ' + z.comment.hex(), 'count %d' % len(z.infolist())]
        for i, x in enumerate(z.infolist()):
            utf8 = bool(x.flag_bits & 0x800)
            raw = x.orig_filename.encode('utf-8' if utf8 else 'cp437')
            if utf8 or (x.create_system == 3 and valid_utf8(raw)):
                shown = raw.decode('utf-8')
            else:
                shown = raw.decode('cp437')
            y, mo, da, h, mi, s = x.date_time
            fields = [
                ('raw', raw.hex()), ('name8', shown.encode('utf-8').hex()),
                ('flag', x.flag_bits), ('method', x.compress_type),
                ('time', (h << 11) | (mi << 5) | (s // 2)), ('date', ((y - 1980) << 9) | (mo << 5) | da),
                ('crc', x.CRC), ('csize', x.compress_size), ('usize', x.file_size),
                ('ext', x.external_attr), ('madeby', (x.create_system << 8) | x.create_version),
                ('needed', x.extract_version), ('offset', x.header_offset),
                ('disk', x.volume), ('comment', x.comment.hex())]
            lines.append('item %d ' % i + ' '.join('%s=%s' % kv for kv in fields))
    open(out, 'w').write('\n'.join(lines) + '\n')

for n in sorted(os.listdir(d)):
    if n.endswith('.zip') and n not in ('izip-pipe.zip', 'comment-sig.zip', 'sfx-part.zip'):
        oracle(os.path.join(d, n), os.path.join(d, n + '.expect'))
oracle(os.path.join(d, 'sfx.exe'), os.path.join(d, 'sfx.exe.expect'))
# The last part of the spanned set holds the whole central directory.
parts = sorted(n for n in os.listdir(os.path.join(d, 'span')) if n != 'x.zip' and not n.endswith('.expect'))
oracle(os.path.join(d, 'span', parts[-1]), os.path.join(d, 'span', 'x.zip.expect'))
PY

    if [ -n "$FIXTURES" ]; then
        mkdir -p "$D/fixtures"
        python3 - "$FIXTURES" "$D/fixtures" <<'PY'
import os, sys, zipfile
fx, out = sys.argv[1], sys.argv[2]
for sub in ('pkzip', 'legacy'):
    for n in sorted(os.listdir(os.path.join(fx, sub))):
        if not n.lower().endswith('.zip'):
            continue
        with zipfile.ZipFile(os.path.join(fx, sub, n)) as z:
            lines = ['comment ' + z.comment.hex(), 'count %d' % len(z.infolist())]
            for i, x in enumerate(z.infolist()):
                raw = x.orig_filename.encode('cp437')
                y, mo, da, h, mi, s = x.date_time
                lines.append('item %d raw=%s name8=%s flag=%d method=%d time=%d date=%d crc=%d csize=%d '
                             'usize=%d ext=%d madeby=%d needed=%d offset=%d disk=%d comment=%s' % (
                                 i, raw.hex(), raw.decode('cp437').encode('utf-8').hex(), x.flag_bits,
                                 x.compress_type, (h << 11) | (mi << 5) | (s // 2),
                                 ((y - 1980) << 9) | (mo << 5) | da, x.CRC, x.compress_size, x.file_size,
                                 x.external_attr, (x.create_system << 8) | x.create_version,
                                 x.extract_version, x.header_offset, x.volume, x.comment.hex()))
        open(os.path.join(out, sub + '_' + n + '.expect'), 'w').write('\n'.join(lines) + '\n')
PY
    fi
    touch "$STAMP"
)
make_zipload
