#!/bin/bash
# Makes the archives the integration tests read, with the peer tools of this machine
# (Info-ZIP zip, 7-Zip, Python's zipfile). Usage: make_testdata.sh <test data folder>
#
# Each section writes into its own subfolder and finishes with a stamp file, so running the
# script again does nothing that is already done (bump a section's stamp to remake it).
# Each section runs in a subshell so that the locale and time zone it sets stay in it; that is
# the point, not a mistake, so shellcheck's notes on changes lost to a subshell are off.
# shellcheck disable=SC2030,SC2031
set -euo pipefail

OUT="${1:?usage: make_testdata.sh <test data folder>}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
FIXTURES=""
if [[ -d "$HERE/../../../shared/fixtures" ]]; then
    FIXTURES="$(cd "$HERE/../../../shared/fixtures" && pwd)"
fi
mkdir -p "$OUT"

# ---- Loading archives (zip/AbZipLoad.cpp): real archives of several writers and their oracles --------
#
# For every archive X.zip an oracle X.zip.expect lists what Python's zipfile reads from its
# central directory, one "key value" per line; names are given as hex bytes, both as stored and
# as the name the loader should report (UTF-8 where bit 11 is set or a Unix tool stored valid
# UTF-8, otherwise code page 437), written here in UTF-8.
make_zipload() (
    # A subshell: the locale and time zone set here stay in this section.
    local D="$OUT/zipload"
    local STAMP="$D/.stamp-2"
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
        # zip writing to a pipe makes Zip64 records.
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

# ---- Extraction and inflate (unzip/): archives of every common writer, encrypted ones, and raw ------
# deflate streams made with zlib, each with the original bytes beside it.
#
# extract/src          the original files
# extract/*.zip        the same files by Info-ZIP zip -0 .. -9, 7-Zip, Python's zipfile and bsdtar
# extract/pw-*.zip     encrypted with the password "secret" (Info-ZIP and 7-Zip, stored and deflated)
# extract/dups.zip     two items with the same last name component, and folder entries
# extract/stream.zip   data descriptors after the data, zero CRC and sizes in the local headers
# inflate/NAME.raw     raw deflate data (no zlib header), inflate/NAME.out the bytes it holds
make_extract() (
    # A subshell, as above.
    local D="$OUT/extract"
    local STAMP="$D/.stamp-5"
    [ -f "$STAMP" ] && return 0
    rm -rf "$D" "$OUT/inflate"
    mkdir -p "$D/src/dir/sub" "$OUT/inflate"
    export LC_ALL=C.UTF-8
    export TZ=UTC

    python3 - "$D/src" <<'PY'
import os, random, sys
src = sys.argv[1]
r = random.Random(4)
def put(name, data):
    p = os.path.join(src, name)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, 'wb').write(data)
words = [b'archive', b'item', b'stream', b'window', b'block', b'the', b'of', b'and', b'length', b'distance']
text = b''.join(b' '.join(r.choice(words) for _ in range(r.randint(3, 12))) + b'\n' for _ in range(30000))
put('text.txt', text)                                   # over 1 MB: copies across the 32 KB window
put('binary.bin', b''.join(i.to_bytes(4, 'little') + bytes([r.randrange(4)] * 12) for i in range(40000)))
put('random.bin', bytes(r.getrandbits(8) for _ in range(100000)))   # stored blocks
put('zeros.bin', bytes(100000))                         # distance 1, length 258
put('empty.txt', b'')
put('small.txt', b'hello\n')
put('dir/sub/nested.txt', b'nested\n' * 1000)
put('dir/runs.bin', b''.join(bytes([r.randrange(256)]) * r.randint(1, 300) for _ in range(2000)))
PY
    find "$D/src" -exec touch -d '2021-03-04 05:06:08' {} +

    (
        cd "$D/src"
        local files=(text.txt binary.bin random.bin zeros.bin empty.txt small.txt dir/sub/nested.txt dir/runs.bin)
        for level in 0 1 2 3 4 5 6 7 8 9; do
            zip -q -X "-$level" "../izip-$level.zip" "${files[@]}"
        done
        7z a -tzip -mx=9 -bd -bso0 -bsp0 ../7z-mx9.zip "${files[@]}" >/dev/null
        # LZMA: 7-Zip sets the end-marker bit and writes the marker unless told otherwise.
        7z a -tzip -mm=LZMA -bd -bso0 -bsp0 ../7z-lzma.zip "${files[@]}" >/dev/null
        7z a -tzip -mm=LZMA:eos=off -bd -bso0 -bsp0 ../7z-lzma-noeos.zip "${files[@]}" >/dev/null
        bsdtar --format zip -cf ../bsdtar.zip "${files[@]}"
        zip -q -X -P secret ../pw-izip-deflated.zip "${files[@]}"
        zip -q -X -0 -P secret ../pw-izip-stored.zip "${files[@]}"
        7z a -tzip -mem=ZipCrypto -psecret -mx=9 -bd -bso0 -bsp0 ../pw-7z-deflated.zip "${files[@]}" >/dev/null
        7z a -tzip -mem=ZipCrypto -psecret -mx=0 -bd -bso0 -bsp0 ../pw-7z-stored.zip "${files[@]}" >/dev/null
        7z a -tzip -mm=LZMA -mem=ZipCrypto -psecret -bd -bso0 -bsp0 ../pw-7z-lzma.zip "${files[@]}" >/dev/null
        # AES, each key length, deflated and stored (7-Zip writes version 2, AE-2, with no CRC).
        for bits in 128 192 256; do
            7z a -tzip "-mem=AES$bits" -psecret -mx=9 -bd -bso0 -bsp0 "../aes$bits-deflated.zip" "${files[@]}" >/dev/null
            7z a -tzip "-mem=AES$bits" -psecret -mx=0 -bd -bso0 -bsp0 "../aes$bits-stored.zip" "${files[@]}" >/dev/null
        done
    )

    # Copies of an AES archive changed in one place each (tests/integration/test_extract.cpp,
    # Extract.AesVariants): the version of the AES block (AE-1 keeps the CRC-32), the CRC-32
    # fields, one byte of the data or of the authentication code, the vendor and the strength.
    python3 - "$D" <<'PY'
import os, struct, sys, zlib
d = sys.argv[1]

def aes_blocks(data, at, length):
    """Offsets of the AES block bodies in the extra field at data[at:at+length]."""
    out, p, end = [], at, at + length
    while p + 4 <= end:
        tag, size = struct.unpack_from('<HH', data, p)
        if tag == 0x9901:
            out.append(p + 4)
        p += 4 + size
    return out

def items(data):
    """Per item: name, local header offset, central header offset."""
    eocd = data.rfind(b'PK\x05\x06')
    count, = struct.unpack_from('<H', data, eocd + 10)
    p, = struct.unpack_from('<I', data, eocd + 16)
    for _ in range(count):
        n, m, k = struct.unpack_from('<HHH', data, p + 28)
        local, = struct.unpack_from('<I', data, p + 42)
        yield data[p + 46:p + 46 + n].decode(), local, p
        p += 46 + n + m + k

def variant(src, dst, item, change):
    data = bytearray(open(os.path.join(d, src), 'rb').read())
    for name, local, central in items(data):
        if name == item:
            change(data, local, central)
    open(os.path.join(d, dst), 'wb').write(bytes(data))

def headers(data, local, central):
    """(offset of the CRC-32 field, offsets of the AES block bodies) of both headers."""
    n, m = struct.unpack_from('<HH', data, local + 26)
    cn, cm = struct.unpack_from('<HH', data, central + 28)
    return [(local + 14, aes_blocks(data, local + 30 + n, m)),
            (central + 16, aes_blocks(data, central + 46 + cn, cm))]

def set_version(version, crc):
    def change(data, local, central):
        for crc_at, blocks in headers(data, local, central):
            struct.pack_into('<I', data, crc_at, crc)
            for b in blocks:
                struct.pack_into('<H', data, b, version)
    return change

def set_block_byte(offset, value):
    def change(data, local, central):
        for _, blocks in headers(data, local, central):
            for b in blocks:
                data[b + offset] = value
    return change

def flip_data(from_end):
    def change(data, local, central):
        n, m = struct.unpack_from('<HH', data, local + 26)
        packed, = struct.unpack_from('<I', data, central + 20)
        data[local + 30 + n + m + packed - from_end] ^= 0x01
    return change

crc = zlib.crc32(open(os.path.join(d, 'src', 'text.txt'), 'rb').read())
for src, tag in (('aes256-deflated.zip', 'deflated'), ('aes128-stored.zip', 'stored')):
    variant(src, 'aes-ae1-%s.zip' % tag, 'text.txt', set_version(1, crc))
    variant(src, 'aes-ae1-badcrc-%s.zip' % tag, 'text.txt', set_version(1, crc ^ 1))
    variant(src, 'aes-ae2-crc-%s.zip' % tag, 'text.txt', set_version(2, crc ^ 1))
    variant(src, 'aes-data-%s.zip' % tag, 'text.txt', flip_data(5000))
    variant(src, 'aes-lastdata-%s.zip' % tag, 'text.txt', flip_data(11))
    variant(src, 'aes-code-%s.zip' % tag, 'text.txt', flip_data(1))
    variant(src, 'aes-vendor-%s.zip' % tag, 'text.txt', set_block_byte(3, ord('X')))
    variant(src, 'aes-strength-%s.zip' % tag, 'text.txt', set_block_byte(4, 4))
PY

    python3 - "$D" "$OUT/inflate" <<'PY'
import io, os, random, sys, zipfile, zlib
d, inf = sys.argv[1], sys.argv[2]
src = os.path.join(d, 'src')
names = ['text.txt', 'binary.bin', 'random.bin', 'zeros.bin', 'empty.txt', 'small.txt',
         'dir/sub/nested.txt', 'dir/runs.bin']
def rd(n): return open(os.path.join(src, n), 'rb').read()
when = (2021, 3, 4, 5, 6, 8)

for comp, tag in ((zipfile.ZIP_DEFLATED, 'deflated'), (zipfile.ZIP_STORED, 'stored')):
    with zipfile.ZipFile(os.path.join(d, 'py-%s.zip' % tag), 'w', comp) as z:
        for n in names:
            z.writestr(zipfile.ZipInfo(n, when), rd(n), compress_type=comp)

# The launcher's settings: the last name component in the current folder, later ones win,
# folder entries give nothing.
with zipfile.ZipFile(os.path.join(d, 'dups.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    for n, data in (('one/', b''), ('one/same.txt', b'first\n'), ('two/', b''),
                    ('two/same.txt', b'second\n'), ('top.txt', b'top\n')):
        info = zipfile.ZipInfo(n, when)
        info.compress_type = zipfile.ZIP_STORED if n.endswith('/') else zipfile.ZIP_DEFLATED
        info.external_attr = 0x10 if n.endswith('/') else 0x20
        z.writestr(info, data)

# Names that try to leave the folder they are extracted to.
with zipfile.ZipFile(os.path.join(d, 'escape.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    for n in ('../../up1.txt', '/abs/up2.txt', 'c:/temp/up3.txt', 'a/../../up4.txt', '\\\\server\\share\\up5.txt',
              '..\\..\\up6.txt', 'C:up7.txt'):
        z.writestr(zipfile.ZipInfo(n, when), n.encode() + b'\n')

# A large item first, then small ones: the extraction waits for the first while a decoding
# thread decodes it. bzip2, which decodes far slower than its bytes are written: with an item
# that inflates faster than the extraction writes it (as under Wine), the thread stayed ahead,
# its bytes filled the bound, and the extraction never waited with room to decode later ones.
with zipfile.ZipFile(os.path.join(d, 'large-first.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    t = rd('text.txt')
    z.writestr(zipfile.ZipInfo('large.txt', when), t * 4, compress_type=zipfile.ZIP_BZIP2)
    for i in range(30):
        z.writestr(zipfile.ZipInfo('small/%02d.txt' % i, when), t[i * 1000:i * 2000 + 500],
                   compress_type=zipfile.ZIP_DEFLATED)

# A read-only item (DOS attribute 0x01).
with zipfile.ZipFile(os.path.join(d, 'readonly.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    info = zipfile.ZipInfo('locked.txt', when)
    info.external_attr = 0x21
    z.writestr(info, b'do not touch\n')

class Pipe(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def seekable(self): return False
    def write(self, b): self.buf += b; return len(b)
    def tell(self): raise OSError('not seekable')
p = Pipe()
with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:
    for n in ('text.txt', 'small.txt', 'empty.txt'):
        info = zipfile.ZipInfo(n, when)
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, 'w') as f:
            f.write(rd(n))
open(os.path.join(d, 'stream.zip'), 'wb').write(bytes(p.buf))

# Raw deflate streams.
def raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=0, flush_mode=zlib.Z_SYNC_FLUSH):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    if not flush_every:
        return c.compress(data) + c.flush()
    out = b''
    for i in range(0, len(data), flush_every):
        out += c.compress(data[i:i + flush_every]) + c.flush(flush_mode)
    return out + c.flush()
def put(name, data, packed):
    open(os.path.join(inf, name + '.raw'), 'wb').write(packed)
    open(os.path.join(inf, name + '.out'), 'wb').write(data)
sets = {'text': rd('text.txt'), 'binary': rd('binary.bin'), 'random': rd('random.bin'),
        'zeros': rd('zeros.bin'), 'runs': rd('dir/runs.bin'), 'empty': b'', 'one': b'x'}
strategies = {'default': zlib.Z_DEFAULT_STRATEGY, 'fixed': zlib.Z_FIXED,
              'huffman': zlib.Z_HUFFMAN_ONLY, 'rle': zlib.Z_RLE, 'filtered': zlib.Z_FILTERED}
for sname, data in sets.items():
    for stname, st in strategies.items():
        for level in (0, 1, 6, 9):
            if level == 0 and stname != 'default':
                continue
            put('%s-%s-%d' % (sname, stname, level), data, raw(data, level, st))
# Many small blocks at bit positions inside bytes, with empty stored blocks in between
# (a sync flush writes 00 00 FF FF), and full flushes that reset the history.
put('text-sync-100', sets['text'][:50000], raw(sets['text'][:50000], 6, flush_every=100))
put('binary-full-777', sets['binary'][:60000], raw(sets['binary'][:60000], 9, flush_every=777, flush_mode=zlib.Z_FULL_FLUSH))
put('runs-fixed-sync-50', sets['runs'][:20000], raw(sets['runs'][:20000], 6, zlib.Z_FIXED, flush_every=50))
PY
    touch "$STAMP"
)
make_extract

# ---- The newer methods: the files of extract/src by Info-ZIP zip -Z bzip2 and by 7-Zip with
# Deflate64 and bzip2 (extract/izip-bzip2.zip, 7z-deflate64.zip, 7z-bzip2.zip). Made apart from
# the archives above, so that adding them left those as they were.
make_methods() (
    # A subshell, as above.
    local D="$OUT/extract"
    local STAMP="$D/.stamp-methods-1"
    [ -f "$STAMP" ] && return 0
    export LC_ALL=C.UTF-8
    export TZ=UTC
    (
        cd "$D/src"
        local files=(text.txt binary.bin random.bin zeros.bin empty.txt small.txt dir/sub/nested.txt dir/runs.bin)
        rm -f ../7z-deflate64.zip ../7z-bzip2.zip ../izip-bzip2.zip
        7z a -tzip -mm=Deflate64 -mx=9 -bd -bso0 -bsp0 ../7z-deflate64.zip "${files[@]}" >/dev/null
        7z a -tzip -mm=BZip2 -mx=9 -bd -bso0 -bsp0 ../7z-bzip2.zip "${files[@]}" >/dev/null
        zip -q -X -Z bzip2 ../izip-bzip2.zip "${files[@]}"
    )
    touch "$STAMP"
)
make_methods

# ---- xz (method 95): the same files by 7-Zip (extract/7z-xz.zip); apart, as above.
make_xz() (
    local D="$OUT/extract"
    local STAMP="$D/.stamp-xz-1"
    [ -f "$STAMP" ] && return 0
    export LC_ALL=C.UTF-8
    export TZ=UTC
    (
        cd "$D/src"
        local files=(text.txt binary.bin random.bin zeros.bin empty.txt small.txt dir/sub/nested.txt dir/runs.bin)
        rm -f ../7z-xz.zip
        7z a -tzip -mm=XZ -bd -bso0 -bsp0 ../7z-xz.zip "${files[@]}" >/dev/null
    )
    touch "$STAMP"
)
make_xz

# ---- PPMd (method 98): the same files by 7-Zip (extract/7z-ppmd.zip), at order 8 in a memory
# small enough for the model to be cut down along the way; apart, as above.
make_ppmd() (
    local D="$OUT/extract"
    local STAMP="$D/.stamp-ppmd-1"
    [ -f "$STAMP" ] && return 0
    export LC_ALL=C.UTF-8
    export TZ=UTC
    (
        cd "$D/src"
        local files=(text.txt binary.bin random.bin zeros.bin empty.txt small.txt dir/sub/nested.txt dir/runs.bin)
        rm -f ../7z-ppmd.zip
        7z a -tzip -mm=PPMd:o=8:mem=1m:a=1 -bd -bso0 -bsp0 ../7z-ppmd.zip "${files[@]}" >/dev/null
    )
    touch "$STAMP"
)
make_ppmd

# ---- Zstandard (method 93): the files of extract/src as frames of the zstd tool, at a few levels,
# wrapped into extract/zstd.zip by the small writer below (neither zip nor 7-Zip here writes them).
make_zstd() (
    # A subshell, as above.
    local D="$OUT/extract"
    local STAMP="$D/.stamp-zstd-1"
    [ -f "$STAMP" ] && return 0
    export LC_ALL=C.UTF-8
    export TZ=UTC
    python3 - "$D/src" "$D/zstd.zip" <<'PY'
import struct, subprocess, sys, zlib
src, out = sys.argv[1:3]
names = ["text.txt", "binary.bin", "random.bin", "zeros.bin", "empty.txt", "small.txt", "dir/sub/nested.txt", "dir/runs.bin"]
local, central = b"", b""
for i, name in enumerate(names):
    data = open(f"{src}/{name}", "rb").read()
    level = ["-1", "-3", "-9", "-19"][i % 4]
    packed = subprocess.run(["zstd", "-q", "-c", level, "-"], input=data, stdout=subprocess.PIPE, check=True).stdout
    n = name.encode()
    fields = struct.pack("<HHHHHIIIH", 63, 0, 93, 0x6000, 0x5264, zlib.crc32(data), len(packed), len(data), len(n))
    central += struct.pack("<IH", 0x02014B50, 63) + fields + struct.pack("<HHHHII", 0, 0, 0, 0, 0, len(local)) + n
    local += struct.pack("<I", 0x04034B50) + fields + struct.pack("<H", 0) + n + packed
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names), len(central), len(local), 0)
open(out, "wb").write(local + central + end)
PY
    touch "$STAMP"
)
make_zstd
