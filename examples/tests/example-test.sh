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

# A wrong password stops at the login with a plain message, nothing written.
echo "Altro documento." > docs/altro.txt
printf 'sbagliata\n' | "$PROGRAM" docs/altro.txt chiave.p12 > "$WORK/out" 2>&1 && fail "a wrong password signed"
grep -q 'Accesso al file PKCS#12 non riuscito' "$WORK/out" || fail "no plain message for a wrong password"
[ ! -e docs/altro.txt.p7m ] || fail "a failed login wrote a signed file"

# Without arguments the example signs a document of its own with a key made on the spot.
run 0
[ -s documento-di-prova.txt.p7m ] || fail "no documento-di-prova.txt.p7m in the caller's folder"
grep -q '<SIGNER' "$WORK/out" || fail "no verification report"
echo "example: all cases pass"
