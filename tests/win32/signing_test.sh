#!/bin/sh
# Signing as the packaging signs: a throwaway self-signed code-signing certificate (made here with
# openssl, its password in the environment as the packaging step takes it), the build's files
# staged and packed by scripts/pack-windows with it, then every signature checked with
# osslsigncode verify against that certificate: the DLLs, the programs and the driver in the
# stage, the package itself, and each file as the package holds it. A file signed before the
# database's last edit, or one left out, fails.
#   signing_test.sh SOURCE_DIR BUILD_DIR ARCH VERSION QUERIES WIXL MSIBUILD [WIN32_BUILD]
set -eu
SRC=$1 BUILD=$2 ARCH=$3 VERSION=$4 QUERIES=$5 WIXL=$6 MSIBUILD=$7 WIN32=${8:-}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quor-signing.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
fail() { echo "signing test: $*" >&2; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quorcrypt signing test" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
export QUOR_SIGN_PASSWORD="throwaway $$"
printf '%s' "$QUOR_SIGN_PASSWORD" >"$WORK/password"
openssl pkcs12 -export -inkey "$WORK/key.pem" -in "$WORK/cert.pem" -out "$WORK/cert.p12" \
  -passout "file:$WORK/password"
rm "$WORK/key.pem" "$WORK/password"
export QUOR_SIGN_PKCS12="$WORK/cert.p12"

verify() {
  osslsigncode verify -CAfile "$WORK/cert.pem" -in "$1" >"$WORK/verify.log" 2>&1 ||
    { cat "$WORK/verify.log"; fail "$2 is not signed by the certificate"; }
}

sh "$SRC/scripts/pack-windows" stage "$BUILD" "$WORK/stage" "$SRC" $WIN32 >"$WORK/stage.log"
pes="N_QUORCRYPTAPIV21.DLL quorcrypt.exe kvtcard.exe driver/kvtdev.sys"
[ -z "$WIN32" ] || pes="$pes x86/N_QUORCRYPTAPIV21.DLL"
for f in $pes; do verify "$WORK/stage/$f" "the staged $f"; done
sh "$SRC/scripts/pack-windows" msi "$WORK/stage" "$ARCH" "$VERSION" "$QUERIES" "$WORK/q.msi" \
  "$WIXL" "$MSIBUILD" >"$WORK/pack.log"
verify "$WORK/q.msi" "the package"
mkdir "$WORK/out"
(cd "$WORK/out" && msiextract "$WORK/q.msi" >/dev/null)
(cd "$WORK/out" && find . -type f \( -name '*.DLL' -o -name '*.exe' -o -name '*.sys' \)) >"$WORK/held"
count=0
while IFS= read -r f; do
  verify "$WORK/out/$f" "$f in the package"
  count=$((count + 1))
done <"$WORK/held"
expected=$(echo $pes | wc -w)
[ "$count" -eq "$expected" ] || fail "the package holds $count programs, DLLs and drivers, not $expected"
# The password went to osslsigncode by a file; no log shows it.
! grep -q "$QUOR_SIGN_PASSWORD" "$WORK/stage.log" "$WORK/pack.log" || fail "a log shows the password"
echo "signing test ($ARCH): $count files and the package signed and verified"
