#!/usr/bin/env bash
# example-test.sh PROGRAM
#
# Runs the example as a user does, from a folder of the caller's own, with the signer of the test
# PKI in LUMADEX_TEST_PKI or with the key the example makes itself.
set -euo pipefail
PROGRAM=$1
PKI=${LUMADEX_TEST_PKI:?the test PKI folder}

WORK=$(mktemp -d /tmp/lumadex-example.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data HOME=$WORK
mkdir "$WORK/caller"
cd "$WORK/caller"

fail() { echo "FAILED: $*"; echo "--- output:"; cat "$WORK/out"; exit 1; }
# run EXPECTED_STATUS ARGS...: the example's exit status must be EXPECTED_STATUS; its standard
# input is the PKCS#12 password, its output goes to $WORK/out.
run() {
  local expected=$1 status=0
  shift
  printf 'prova123\n' | "$PROGRAM" "$@" > "$WORK/out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "$* exited with $status, not $expected"
}

run 0 --help
grep -q '^Uso: ' "$WORK/out" || fail "--help prints no usage"
[ -z "$(ls -A)" ] || fail "--help left files: $(ls -A)"

mkdir docs
# A missing document stops before anything is signed or verified.
run 1 docs/assente.txt "$PKI/signer.p12"
grep -q 'Documento non trovato' "$WORK/out" || fail "no plain message for a missing document"
! grep -q 'Firmato\|Verific' "$WORK/out" || fail "went on after a missing document"

# A relative document and key, from the caller's folder: the signed file lands beside the
# document and is a signature openssl accepts.
echo "Contratto da firmare." > docs/contratto.txt
cp "$PKI/signer.p12" chiave.p12
run 0 docs/contratto.txt chiave.p12
grep -q '<SIGNER' "$WORK/out" || fail "no verification report"
openssl cms -verify -binary -inform DER -in docs/contratto.txt.p7m -CAfile "$PKI/ca.cert.pem" \
  -out "$WORK/verified" 2> /dev/null || fail "openssl does not verify docs/contratto.txt.p7m"
cmp -s docs/contratto.txt "$WORK/verified" || fail "the signed content differs from the document"
# The report is indented for reading, one element a line; the signer digests with SHA-256.
[ "$(grep -c '^ *<' "$WORK/out")" -ge 5 ] || fail "the report is not one element a line"
openssl cms -cmsout -print -inform DER -in docs/contratto.txt.p7m > "$WORK/print"
grep -q 'algorithm: sha256' "$WORK/print" || fail "no SHA-256 digest in docs/contratto.txt.p7m"
! grep -q 'algorithm: sha1 ' "$WORK/print" || fail "a SHA-1 digest in docs/contratto.txt.p7m"

# Keys made the common way with openssl, the certificate with the extensions given (none: no
# keyUsage, no restriction).
make_key() {  # NAME [EXTENSION...]
  local name=$1 extensions=()
  shift
  for e in "$@"; do extensions+=(-addext "$e"); done
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/C=IT/CN=Mario Rossi" -days 2 ${extensions[@]+"${extensions[@]}"} \
    -keyout "$WORK/$name.key" -out "$WORK/$name.pem" 2> /dev/null
  openssl pkcs12 -export -inkey "$WORK/$name.key" -in "$WORK/$name.pem" -out "$name.p12" -passout pass:prova123
}
make_key comune
echo "Firmato con una chiave comune." > docs/comune.txt
run 0 docs/comune.txt comune.p12
openssl cms -verify -binary -inform DER -in docs/comune.txt.p7m -CAfile "$WORK/comune.pem" -out "$WORK/verified" \
  2> /dev/null || fail "openssl does not verify docs/comune.txt.p7m"
openssl cms -cmsout -print -inform DER -in docs/comune.txt.p7m | grep -q 'algorithm: sha256' ||
  fail "no SHA-256 digest in docs/comune.txt.p7m"

# Certificates that may not sign: the reason in the message, nothing written.
refused() {  # P12 TEXT
  echo "Da non firmare." > docs/rifiutato.txt
  run 1 docs/rifiutato.txt "$1"
  grep -q "Firma non riuscita: $2" "$WORK/out" || fail "$1: not refused with '$2'"
  [ ! -e docs/rifiutato.txt.p7m ] || fail "$1: a refused signature wrote a signed file"
}
make_key ca "keyUsage=critical,keyCertSign"
refused ca.p12 "22026 KeuUsage del certificato non valido per la firma"
make_key estensione "1.3.6.1.4.1.55555.1=critical,ASN1:NULL"
refused estensione.p12 "22034 Estensione critica non supportata"

# A wrong password stops at the login with a plain message, nothing written.
echo "Altro documento." > docs/altro.txt
printf 'sbagliata\n' | "$PROGRAM" docs/altro.txt chiave.p12 > "$WORK/out" 2>&1 && fail "a wrong password signed"
grep -q 'Accesso al file PKCS#12 non riuscito' "$WORK/out" || fail "no plain message for a wrong password"
[ ! -e docs/altro.txt.p7m ] || fail "a failed login wrote a signed file"

# No password at all (standard input closed): refused before the library could ask for one.
status=0
timeout 60 "$PROGRAM" docs/altro.txt chiave.p12 < /dev/null > "$WORK/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "without a password the example exited with $status, not 1"
grep -q 'Nessuna password' "$WORK/out" || fail "no plain message without a password"
[ ! -e docs/altro.txt.p7m ] || fail "without a password a signed file was written"

# A password that is no UTF-8 text, and a PKCS#12 file without a certificate: a code and its
# text at the login, nothing written.
printf '\xff\xfe\x80\n' | "$PROGRAM" docs/altro.txt chiave.p12 > "$WORK/out" 2>&1 && fail "a password of bad bytes signed"
grep -q 'Accesso al file PKCS#12 non riuscito: 11103 Errore PSE password errata' "$WORK/out" ||
  fail "no plain message for a password of bad bytes"
openssl pkcs12 -export -nocerts -inkey "$WORK/comune.key" -out senza-certificato.p12 -passout pass:prova123
run 1 docs/altro.txt senza-certificato.p12
grep -q 'Accesso al file PKCS#12 non riuscito: 11109 Errore nessun certificato reperito' "$WORK/out" ||
  fail "no plain message for a PKCS#12 file without a certificate"
[ ! -e docs/altro.txt.p7m ] || fail "bad input wrote a signed file"

# Without arguments the example signs a document of its own with a key made on the spot.
run 0
[ -s documento-di-prova.txt.p7m ] || fail "no documento-di-prova.txt.p7m in the caller's folder"
grep -q '<SIGNER' "$WORK/out" || fail "no verification report"
echo "example: all cases pass"
