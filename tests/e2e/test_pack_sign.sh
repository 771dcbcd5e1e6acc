#!/usr/bin/env bash
# Packing and signing in one command (launcher/pack-and-sign.sh): a self-signed vendor
# certificate made here, its password in a file or in the environment; the signed launcher
# verifies against that certificate and not against another, a launcher changed after signing
# no longer verifies, and every refusal (a password on the command line, a wrong password, a
# payload the packer refuses) leaves nothing behind.
#
#   test_pack_sign.sh SOURCE_DIR BIN_DIR PAYLOAD_DIR WINE_COMMAND
set -uo pipefail
src="$1" bin="$2" payloads="$3" wine="$4"
script="$src/launcher/pack-and-sign.sh"

failures=0
ok() { echo "ok    $1"; }
bad() {
    echo "FAIL  $1"
    failures=$((failures + 1))
}
expect() { # expect DESCRIPTION COMMAND...: the command must succeed
    local what="$1"
    shift
    if "$@" >"$work/last.log" 2>&1; then ok "$what"; else
        bad "$what"
        sed 's/^/      /' "$work/last.log"
    fi
}
expect_not() { # the command must fail
    local what="$1"
    shift
    if "$@" >"$work/last.log" 2>&1; then
        bad "$what"
        sed 's/^/      /' "$work/last.log"
    else ok "$what"; fi
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# ---- Certificates: the vendor's, and a stranger's to check that verification can fail.
make_cert() { # make_cert NAME CN
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
        -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 &&
        openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -out "$1.p12" -passout file:password.txt >/dev/null 2>&1
}
printf 'correct horse battery\n' >password.txt
printf 'not the password\n' >wrong.txt
make_cert vendor "Launcher Test Vendor" || {
    echo "FAIL  cannot make the test certificate"
    exit 1
}
make_cert stranger "Someone Else" || exit 1

# An icon of one 16 x 16 image (32 bits, with its mask), written by hand as .ico files are.
python3 - <<'EOF'
import struct
w = h = 16
header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, 0, 0, 0, 0, 0)
pixels = b"".join(struct.pack("<BBBB", 40 + 10 * (x % 16), 120, 200, 255) for y in range(h) for x in range(w))
mask = b"\0" * (4 * h)
image = header + pixels + mask
ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 22) + image
open("brand.ico", "wb").write(ico)
EOF

sign=("$script" --pkcs12 vendor.p12 --packer "$bin/InstallPack.exe" --wine "$wine")
stub="$bin/Install.exe"

# ---- Packed, branded and signed with the password from a file.
expect "packs, brands and signs with the password in a file" \
    "${sign[@]}" --password-file password.txt --icon brand.ico --product-name "Signed Product" \
    --version 3.1.4.1 "$stub" "$payloads/full.zip" signed.exe
expect "the signature verifies against the vendor's certificate" \
    osslsigncode verify -CAfile vendor.pem -in signed.exe
expect_not "it does not verify against another certificate" \
    osslsigncode verify -CAfile stranger.pem -in signed.exe
# The branding is inside what was signed: the product name in UTF-16, as the resource has it.
if python3 -c 'import sys; sys.exit(0 if "Signed Product".encode("utf-16-le") in open("signed.exe","rb").read() else 1)'; then
    ok "the branding is in the signed launcher"
else
    bad "the branding is in the signed launcher"
fi

# ---- A launcher changed after signing fails: a byte in the payload, one in the code.
size=$(stat -c %s signed.exe)
for where in $((size / 2)) 1100; do
    cp signed.exe changed.exe
    python3 - "$where" <<'EOF'
import sys
at = int(sys.argv[1])
data = bytearray(open("changed.exe", "rb").read())
data[at] ^= 0x01
open("changed.exe", "wb").write(bytes(data))
EOF
    expect_not "a byte flipped at $where breaks the signature" osslsigncode verify -CAfile vendor.pem -in changed.exe
done

# ---- The password from the environment.
export AB_TEST_SIGN_PASSWORD="correct horse battery"
expect "signs with the password in an environment variable" \
    "${sign[@]}" --password-env AB_TEST_SIGN_PASSWORD "$stub" "$payloads/full.zip" from-env.exe
expect "that one verifies too" osslsigncode verify -CAfile vendor.pem -in from-env.exe

# ---- Refusals: each leaves no launcher and no scratch folder behind.
refusals=(
    "a password on the command line|refused: a password on the command line|--password|correct horse battery|$payloads/full.zip"
    "osslsigncode's own password option|refused: a password on the command line|-pass|correct horse battery|$payloads/full.zip"
    "a wrong password|signing failed|--password-file|wrong.txt|$payloads/full.zip"
    "no password at all|password is needed|--timestamp|http://127.0.0.1:9/|$payloads/full.zip"
    "an unset environment variable|is not set|--password-env|AB_TEST_NO_SUCH_VARIABLE|$payloads/full.zip"
    "a payload without Setup.exe|nothing written|--password-file|password.txt|$payloads/nosetup.zip"
    "a payload that is no zip|nothing written|--password-file|password.txt|$payloads/notazip.bin"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r what says option value payload <<<"$row"
    rm -f refused.exe
    if "${sign[@]}" "$option" "$value" "$stub" "$payload" refused.exe >"$work/last.log" 2>&1; then
        bad "refuses $what (it succeeded)"
    elif ! grep -q -- "$says" "$work/last.log"; then
        bad "refuses $what, saying '$says'"
        sed 's/^/      /' "$work/last.log"
    elif [[ -e refused.exe ]] || compgen -G ".pack-and-sign.*" >/dev/null; then
        bad "refuses $what and writes nothing"
    else
        ok "refuses $what and writes nothing"
    fi
done
# A password on the command line is refused wherever it stands, also with one in a file.
rm -f refused.exe
if "${sign[@]}" --password-file password.txt "$stub" "$payloads/full.zip" refused.exe --pass "x" >"$work/last.log" 2>&1 ||
    [[ -e refused.exe ]]; then
    bad "a password option after the files is refused too"
else ok "a password option after the files is refused too"; fi

echo
if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
