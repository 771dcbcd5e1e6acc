#!/usr/bin/env bash
# Packs a launcher with InstallPack (under Wine) and signs it with Authenticode, in one go, on
# Linux. The signature comes last, after every resource change, and is verified before the
# launcher is put in place; on any failure nothing is written.
#
#   launcher/pack-and-sign.sh --pkcs12 VENDOR.p12 (--password-file FILE | --password-env NAME)
#       [--timestamp URL] [--ca CA.pem] [--packer InstallPack.exe] [--wine COMMAND]
#       [InstallPack options: --icon FILE.ico --product-name TEXT --description TEXT
#        --version A.B.C.D --company TEXT]
#       STUB PAYLOAD OUTPUT
#
# The certificate and its private key come from a PKCS#12 file. Its password is read from a
# file or from an environment variable, never from the command line, where every user of the
# machine could read it in the process list; osslsigncode gets it through a pipe. --timestamp
# adds an RFC 3161 time stamp, so that the signature stays valid after the certificate
# expires. --ca names the certificates the signature is checked against (default: those in the
# PKCS#12 file, which checks that the file is intact and signed with that key).
#
# Needs osslsigncode and openssl; InstallPack.exe defaults to build/windows/bin/ of this
# repository, run with cmake/wine-run.sh (set --wine to another command, e.g. wine).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
    echo "pack-and-sign: $*" >&2
    exit 1
}
usage() {
    sed -n '6,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

pkcs12="" password_file="" password_env="" timestamp="" ca=""
packer="$root/build/windows/bin/InstallPack.exe"
wine="$root/cmake/wine-run.sh"
pack_options=()
files=()
while (($#)); do
    case "$1" in
        --pkcs12 | --password-file | --password-env | --timestamp | --ca | --packer | --wine)
            if (($# < 2)) || [[ -z "$2" ]]; then die "$1 needs a value"; fi
            case "$1" in
                --pkcs12) pkcs12="$2" ;;
                --password-file) password_file="$2" ;;
                --password-env) password_env="$2" ;;
                --timestamp) timestamp="$2" ;;
                --ca) ca="$2" ;;
                --packer) packer="$2" ;;
                --wine) wine="$2" ;;
            esac
            shift 2
            ;;
        --icon | --product-name | --description | --version | --company)
            (($# >= 2)) || die "$1 needs a value"
            pack_options+=("$1" "$2")
            shift 2
            ;;
        --pass | --password | -pass | --passin | -passin)
            die "refused: a password on the command line is visible to every user of the machine; use --password-file FILE or --password-env NAME"
            ;;
        -h | --help) usage ;;
        -*) die "unknown option $1" ;;
        *)
            files+=("$1")
            shift
            ;;
    esac
done
((${#files[@]} == 3)) || usage
stub="${files[0]}" payload="${files[1]}" output="${files[2]}"

[[ -n "$pkcs12" ]] || die "--pkcs12 FILE is needed: the signing certificate and key"
[[ -f "$pkcs12" ]] || die "the certificate $pkcs12 does not exist"
if [[ -n "$password_file" && -n "$password_env" ]]; then
    die "give the password one way: --password-file or --password-env"
elif [[ -n "$password_file" ]]; then
    [[ -r "$password_file" ]] || die "the password file $password_file cannot be read"
    password="$(head -n 1 "$password_file")"
elif [[ -n "$password_env" ]]; then
    [[ -n "${!password_env+set}" ]] || die "the environment variable $password_env is not set"
    password="${!password_env}"
else
    die "the certificate's password is needed: --password-file FILE or --password-env NAME"
fi
for tool in osslsigncode openssl; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done
[[ -f "$packer" ]] || die "InstallPack.exe not found at $packer (build it, or give --packer)"

# Wine programs take Windows paths: the host's root is drive Z:.
dos() {
    local p
    p="$(realpath -m "$1")"
    printf 'Z:%s' "${p//\//\\}"
}

work="$(mktemp -d "$(dirname "$(realpath -m "$output")")/.pack-and-sign.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
packed="$work/packed.exe"
signed="$work/signed.exe"

# 1. Pack: payload checks, payload, icon and version information, all resource changes.
icon_args=()
for ((i = 0; i < ${#pack_options[@]}; i += 2)); do
    if [[ "${pack_options[i]}" == --icon ]]; then
        icon_args+=(--icon "$(dos "${pack_options[i + 1]}")")
    else
        icon_args+=("${pack_options[i]}" "${pack_options[i + 1]}")
    fi
done
# shellcheck disable=SC2086  # --wine may be a command with arguments
$wine "$packer" "$(dos "$stub")" "$(dos "$payload")" "$(dos "$packed")" "${icon_args[@]}" ||
    die "InstallPack did not write the launcher; nothing written"
[[ -f "$packed" ]] || die "InstallPack wrote no launcher; nothing written"

# 2. Sign: SHA-256, the password through a pipe.
sign_args=(sign -pkcs12 "$pkcs12" -readpass - -h sha256 -in "$packed" -out "$signed")
[[ -n "$timestamp" ]] && sign_args+=(-ts "$timestamp")
printf '%s' "$password" | osslsigncode "${sign_args[@]}" >"$work/sign.log" 2>&1 ||
    die "signing failed; nothing written: $(tail -n 3 "$work/sign.log")"

# 3. Verify the signature just made, against the given CA or the PKCS#12 file's certificates.
if [[ -z "$ca" ]]; then
    ca="$work/chain.pem"
    printf '%s' "$password" | openssl pkcs12 -in "$pkcs12" -passin stdin -nokeys -out "$ca" 2>"$work/ca.log" ||
        die "the certificates cannot be read from $pkcs12; nothing written"
fi
osslsigncode verify -CAfile "$ca" -in "$signed" >"$work/verify.log" 2>&1 ||
    die "the signature does not verify; nothing written: $(grep -i -m 3 -E 'fail|error|mismatch' "$work/verify.log")"

mv -f "$signed" "$output"
echo "pack-and-sign: $output written, signed and verified"
