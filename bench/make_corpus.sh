#!/usr/bin/env bash
# Builds the benchmark corpus in DIR (default build/bench/corpus) unless it is already there;
# FIXTURES (default ../shared/fixtures beside the repository) gives the originals of one of the
# shrunk archives:
#   tree/         a copy of /usr/include (symbolic links resolved) and libLLVM-14.so.1; also what
#                 the cp -r rows copy, the extracted tree from the page cache
#   deflate.zip   tree/ zipped by Info-ZIP zip -6
#   stored.zip    tree/ zipped by Info-ZIP zip -0
#   aes256.zip    tree/ zipped by 7-Zip, deflated and encrypted with AES-256 (password "bench")
#   big10.zip     about ten times the bytes of tree/, deflated (zip -6), for the memory check:
#                 ten folders copy0..copy9, each with the library; copy0..copy5 also hold the
#                 headers, copy6..copy9 the library a second time. The items stay below 65,535:
#                 beyond that zip writes a zip64 end record, a different test.
#   shrunk-pkz.zip      the 15 originals of FIXTURES/pkzip/PKZ204E0.ZIP shrunk (bench/shrink_zip.py),
#                       the same files PKZ80B4.ZIP holds reduced
#   shrunk-headers.zip  the first 16 MB of tree/include, shrunk
#   lzma.zip      tree/ zipped by 7z -tzip -mm=LZMA (with the end marker, as 7z writes it)
#   lzma-small.zip      tree/include/linux the same way, for the instruction counts
#   xz.zip        tree/include zipped by 7z -tzip -mm=XZ
#   bzip2.zip, deflate64.zip, ppmd.zip  the first 3,000 files of tree/include by 7z
#                       -mm=BZip2, -mm=Deflate64 and -mm=PPMd (-mx=9)
#   ppmd-one.zip  those files joined into one item, by 7z -mm=PPMd
#   bzip2-one.zip the library alone (110 MB), one item, by Info-ZIP zip -Z bzip2 -9
#   deflate-one.zip  the library and the first 45 MB of the headers joined, one item of about
#                 155 MB, by Info-ZIP zip -6
#   zstd.zip      tree/ as the zstd tool's frames (-3, with checksum), wrapped by bench/zstd_zip.py
# The big archive's folders are symbolic links into tree/ (zip follows them), so only the
# archive takes room. Each archive is written under a temporary name and renamed when complete,
# so an interrupted run starts that archive again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="${1:-$here/../build/bench/corpus}"
fixtures="${2:-$here/../../shared/fixtures}"
library=/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1
mkdir -p "$dir"
cd "$dir"

if [[ ! -f tree/.complete ]]; then
    [[ -f "$library" ]] || { echo "make_corpus: $library is missing (apt-get install libllvm14)" >&2; exit 1; }
    echo "corpus: copying /usr/include and $(basename "$library") into $dir/tree"
    rm -rf tree
    mkdir tree
    cp -rL /usr/include tree/include
    cp -L "$library" tree/
    touch tree/.complete
fi

zip_tree() {  # zip_tree LEVEL ARCHIVE FOLDER PATHS...
    local level="$1" archive="$2" folder="$3"
    shift 3
    [[ -f "$archive" ]] && return 0
    echo "corpus: zip -$level -r -q $archive ($folder)"
    rm -f "$archive.part.zip"
    (cd "$folder" && zip "-$level" -r -q "$dir/$archive.part.zip" "$@" -x '.complete')
    mv "$archive.part.zip" "$archive"
}

zip_tree 6 deflate.zip tree include "$(basename "$library")"
zip_tree 0 stored.zip tree include "$(basename "$library")"

if [[ ! -f aes256.zip ]]; then
    echo "corpus: 7z a -tzip -mem=AES256 aes256.zip (tree)"
    rm -f aes256.part.zip
    (cd tree && 7z a -tzip -mem=AES256 -pbench -mx=5 -bd -bso0 -bsp0 "$dir/aes256.part.zip" include "$(basename "$library")" >/dev/null)
    mv aes256.part.zip aes256.zip
fi

if [[ ! -f big10.zip ]]; then
    rm -rf tree10
    for i in 0 1 2 3 4 5 6 7 8 9; do
        mkdir -p "tree10/copy$i"
        ln -s "../../tree/$(basename "$library")" "tree10/copy$i/$(basename "$library")"
        if ((i < 6)); then
            ln -s ../../tree/include "tree10/copy$i/include"
        else
            ln -s "../../tree/$(basename "$library")" "tree10/copy$i/$(basename "$library").second"
        fi
    done
    zip_tree 6 big10.zip tree10 .
fi

if [[ ! -f shrunk-pkz.zip ]]; then
    echo "corpus: shrinking the originals of PKZ204E0.ZIP into shrunk-pkz.zip"
    python3 "$here/shrink_zip.py" shrunk-pkz.zip --zip "$fixtures/pkzip/PKZ204E0.ZIP"
fi
if [[ ! -f shrunk-headers.zip ]]; then
    echo "corpus: shrinking 16 MB of headers into shrunk-headers.zip"
    python3 "$here/shrink_zip.py" shrunk-headers.zip --files tree/include --limit 16
fi

# LZMA (7-Zip's zip writer, with the end marker as it writes by default): the tree, and the
# headers of include/linux alone for the instruction counts under callgrind.
lzma_zip() {  # lzma_zip ARCHIVE FOLDER PATHS...
    local archive="$1" folder="$2"
    shift 2
    [[ -f "$archive" ]] && return 0
    echo "corpus: 7z a -tzip -mm=LZMA $archive ($folder)"
    rm -f "$archive.part.zip"
    (cd "$folder" && 7z a -bd -tzip -mm=LZMA -mx=5 "$dir/$archive.part.zip" "$@" -x'!.complete' >/dev/null)
    mv "$archive.part.zip" "$archive"
}
lzma_zip lzma.zip tree include "$(basename "$library")"
lzma_zip lzma-small.zip tree/include linux
# xz (7-Zip's zip writer, -mm=XZ): the headers of tree/include.
if [[ ! -f xz.zip ]]; then
    echo "corpus: 7z a -tzip -mm=XZ xz.zip (tree/include)"
    rm -f xz.zip.part.zip
    (cd tree && 7z a -bd -tzip -mm=XZ "$dir/xz.zip.part.zip" include -x'!.complete' >/dev/null)
    mv xz.zip.part.zip xz.zip
fi
# Zstandard: the tree as the zstd tool's frames, wrapped into zip (no zip writer here makes them).
if [[ ! -f zstd.zip ]]; then
    echo "corpus: zstd -3 frames of tree/ into zstd.zip"
    rm -f zstd.part.zip
    python3 "$here/zstd_zip.py" zstd.part.zip tree include "$(basename "$library")"
    mv zstd.part.zip zstd.zip
fi
# The newer methods: about 34 MB of headers (the first 3,000 files of tree/include in name
# order) zipped by 7-Zip with bzip2 and with Deflate64, both at -mx=9.
methods_zip() {  # methods_zip ARCHIVE METHOD
    [[ -f "$1" ]] && return 0
    echo "corpus: 7z -mm=$2 -mx=9 $1 (3,000 header files)"
    rm -f "$1.part.zip"
    # The whole sorted list first: head closing the pipe early would fail sort under pipefail.
    (cd tree && find include -type f | LC_ALL=C sort > "$dir/methods.all" &&
        head -n 3000 "$dir/methods.all" > "$dir/methods.list" &&
        7z a -tzip "-mm=$2" -mx=9 -bd -bso0 -bsp0 "$dir/$1.part.zip" "@$dir/methods.list" >/dev/null)
    mv "$1.part.zip" "$1"
}
methods_zip bzip2.zip BZip2
methods_zip deflate64.zip Deflate64
methods_zip ppmd.zip PPMd
# PPMd on one large text item: the same headers joined into one file (about 34 MB), by 7-Zip's
# default PPMd settings (order 6, 16 MB).
if [[ ! -f ppmd-one.zip ]]; then
    echo "corpus: 7z -mm=PPMd ppmd-one.zip (the 3,000 header files as one item)"
    rm -f ppmd-one.part.zip headers.txt
    (cd tree && xargs -d '\n' cat < "$dir/methods.list" > "$dir/headers.txt")
    7z a -tzip -mm=PPMd -bd -bso0 -bsp0 ppmd-one.part.zip headers.txt >/dev/null
    rm -f headers.txt
    mv ppmd-one.part.zip ppmd-one.zip
fi
# One large bzip2 item, for its blocks decoded on several threads.
if [[ ! -f bzip2-one.zip ]]; then
    echo "corpus: zip -Z bzip2 -9 bzip2-one.zip ($(basename "$library"))"
    rm -f bzip2-one.part.zip
    (cd tree && zip -q -Z bzip2 -9 "$dir/bzip2-one.part.zip" "$(basename "$library")")
    mv bzip2-one.part.zip bzip2-one.zip
fi

# One large deflated item, for its chunks inflated on several threads.
if [[ ! -f deflate-one.zip ]]; then
    echo "corpus: zip -6 deflate-one.zip (the library and 45 MB of headers, one item)"
    rm -f deflate-one.part.zip one.bin
    { cat "tree/$(basename "$library")"; (cd tree && find include -type f | LC_ALL=C sort | xargs -d '\n' cat) | head -c 45000000; } > one.bin
    zip -q -6 deflate-one.part.zip one.bin
    rm -f one.bin
    mv deflate-one.part.zip deflate-one.zip
fi

echo "corpus: $(du -sh --apparent-size tree | cut -f1) in $(find tree -type f ! -name .complete | wc -l) files;" \
     "deflate.zip $(du -h --apparent-size deflate.zip | cut -f1), stored.zip $(du -h --apparent-size stored.zip | cut -f1)," \
     "aes256.zip $(du -h --apparent-size aes256.zip | cut -f1)," \
     "big10.zip $(du -h --apparent-size big10.zip | cut -f1)"
