#!/usr/bin/env bash
# make-seeds.sh OUTDIR [CreateProtectedP12]
#
# Makes the fuzz targets' starting corpus and the fixed material they read, from the test PKI
# and the openssl command line; nothing binary is kept in the repository.
#   OUTDIR/data/pki/           the test PKI (testing/pki/make-test-pki.sh)
#   OUTDIR/data/ts/            content.txt and request.tsq: the one request replies answer; token.der
#                              and crl.der: what time-stamped data is written around
#   OUTDIR/data/ocsp/          request.der: the one request (signer's certificate, with nonce)
#   OUTDIR/seeds/<Target>/     one folder per target of fuzz/targets
#   OUTDIR/complete            written last
# With the CreateProtectedP12 program, protected PKCS#12 files are made too, under the volume
# serial that the targets fix (0x11223344).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [CreateProtectedP12]" >&2
  exit 2
fi
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
FIXTURES=$ROOT/testing/fixtures
PROTECT=${2:-}
mkdir -p "$1"
OUT=$(cd "$1" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
rm -rf "$OUT/data" "$OUT/seeds" "$OUT/complete"
DATA=$OUT/data
SEEDS=$OUT/seeds
PKI=$DATA/pki
mkdir -p "$DATA/ts" "$DATA/ocsp" "$SEEDS"
PY=/usr/bin/python3
PASSWORD=prova123

"$ROOT/testing/pki/make-test-pki.sh" "$PKI" > /dev/null
export OPENSSL_CONF=$PKI/ca.cnf

seeds() {  # seeds TARGET: the target's folder
  mkdir -p "$SEEDS/$1"
  echo "$SEEDS/$1"
}
b64() { openssl base64 -A -in "$1"; }

# --- content and envelopes
printf 'Contenuto di prova per i fuzzer.\r\nSeconda riga, con accenti: perché è così.\r\n' > "$WORK/content.txt"
cp "$WORK/content.txt" "$DATA/ts/content.txt"
sign() {  # sign OUT EXTRA...: a CMS signed data by the signer
  local out=$1; shift
  openssl cms -sign -md sha256 -binary -in "$WORK/content.txt" -signer "$PKI/signer.cert.pem" \
    -inkey "$PKI/signer.key.pem" -certfile "$PKI/ca.cert.pem" "$@" -out "$out"
}
sign "$WORK/attached.der" -nodetach -outform DER
sign "$WORK/detached.der" -outform DER
sign "$WORK/attached.pem" -nodetach -outform PEM
sign "$WORK/smime.eml" -outform SMIME
openssl cms -sign -md sha1 -binary -nosmimecap -noattr -in "$WORK/content.txt" -signer "$PKI/qualified.cert.pem" \
  -inkey "$PKI/qualified.key.pem" -nodetach -outform DER -out "$WORK/noattr.der"
openssl cms -resign -in "$WORK/attached.der" -inform DER -signer "$PKI/qc.cert.pem" -inkey "$PKI/qc.key.pem" \
  -nodetach -outform DER -out "$WORK/twosigners.der" 2> /dev/null || cp "$WORK/attached.der" "$WORK/twosigners.der"
openssl cms -encrypt -des3 -binary -in "$WORK/content.txt" -outform DER -out "$WORK/enveloped.der" \
  "$PKI/encrypt.cert.pem"
openssl cms -encrypt -aes256 -binary -in "$WORK/attached.der" -outform DER -out "$WORK/signed-enveloped.der" \
  "$PKI/encrypt.cert.pem" "$PKI/signer.cert.pem"
openssl smime -encrypt -des3 -binary -in "$WORK/content.txt" -outform DER -out "$WORK/smime-enveloped.der" \
  "$PKI/encrypt.cert.pem"
b64 "$WORK/attached.der" > "$WORK/attached.b64"
openssl base64 -in "$WORK/attached.der" > "$WORK/attached.b64lines"

# --- time stamps: one fixed request over the content, replies from `openssl ts -reply`
cat > "$WORK/ts.cnf" <<CONF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $WORK/tsaserial
crypto_device = builtin
signer_cert = $PKI/tsa.cert.pem
signer_key = $PKI/tsa.key.pem
certs = $PKI/ca.cert.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
other_policies = 1.2.3.4.1
digests = sha1, sha256
accuracy = secs:1, millisecs:500, microsecs:100
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CONF
echo 01 > "$WORK/tsaserial"
openssl ts -query -data "$WORK/content.txt" -sha256 -cert -out "$DATA/ts/request.tsq"
openssl ts -query -data "$WORK/content.txt" -sha1 -no_nonce -out "$WORK/request-sha1.tsq"
reply() {  # reply QUERY OUT EXTRA...
  local query=$1 out=$2; shift 2
  OPENSSL_CONF=$WORK/ts.cnf openssl ts -reply -config "$WORK/ts.cnf" -queryfile "$query" "$@" -out "$out" 2> /dev/null
}
reply "$DATA/ts/request.tsq" "$WORK/reply.tsr"
reply "$WORK/request-sha1.tsq" "$WORK/reply-sha1.tsr"
reply "$DATA/ts/request.tsq" "$WORK/reply-policy.tsr" -tspolicy 1.2.3.4.1
openssl ts -reply -config "$WORK/ts.cnf" -in "$WORK/reply.tsr" -token_out -out "$WORK/token.der" 2> /dev/null
openssl ts -query -data "$WORK/attached.der" -sha256 -cert -out "$WORK/attached.tsq"
reply "$WORK/attached.tsq" "$WORK/attached.tsr"
# A refused reply: status rejection, no token.
printf '\x30\x05\x30\x03\x02\x01\x02' > "$WORK/rejection.tsr"
d=$(seeds TimeStampReply)
cp "$WORK/reply.tsr" "$WORK/reply-sha1.tsr" "$WORK/reply-policy.tsr" "$WORK/attached.tsr" "$WORK/rejection.tsr" "$d/"

# --- m7m and S/MIME two-part messages
BOUNDARY='----=_Confine_di_prova'
{
  printf 'Mime-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n  boundary="%s"\r\n\r\n--%s\r\n' "$BOUNDARY" "$BOUNDARY"
  printf 'Content-Type: application/pkcs7-mime; smime-type=signed-data\r\nContent-Transfer-Encoding: base64\r\n'
  printf 'Content-Disposition: attachment; filename="attached.p7m"\r\n\r\n'
  openssl base64 -in "$WORK/attached.der" | sed 's/$/\r/'
  printf '\r\n--%s\r\nContent-Type: application/timestamp-reply\r\nContent-Transfer-Encoding: base64\r\n' "$BOUNDARY"
  printf 'Content-Disposition: attachment; filename="attached.p7m.m7m"\r\n\r\n'
  openssl base64 -in "$WORK/attached.tsr"
  printf '\r\n--%s--\r\n' "$BOUNDARY"
} > "$WORK/message.m7m"
{
  printf 'Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n'
  printf 'Content-Transfer-Encoding: quoted-printable\n\nperch=C3=A9 =\nriga\n--b\n'
  printf 'Content-Type: application/timestamp-reply\nContent-Transfer-Encoding: base64\n\n'
  openssl base64 -in "$WORK/reply.tsr"
  printf -- '--b--\n'
} > "$WORK/qp.m7m"
d=$(seeds MimeMessage)
cp "$WORK/message.m7m" "$WORK/qp.m7m" "$WORK/smime.eml" "$d/"

# --- time-stamped data (RFC 5544)
d=$(seeds TimeStampedData)
$PY "$FIXTURES/make_tsd.py" --out "$d/plain.tsd" --content "$WORK/content.txt" --tsa-pki "$PKI"
$PY "$FIXTURES/make_tsd.py" --out "$d/meta.tsd" --content "$WORK/content.txt" --hash-protected \
  --file-name documento.txt --media-type text/plain --other-meta 1.2.3.4=valore --data-uri http://example.it/d \
  --tsa-pki "$PKI" --tokens 2 --encoding base64
$PY "$FIXTURES/make_tsd.py" --out "$d/oneline.tsd" --content "$WORK/content.txt" --meta --tsa-pki "$PKI" \
  --encoding base64-oneline
$PY "$FIXTURES/make_tsd.py" --out "$d/ers.tsd" --content "$WORK/content.txt" --token "$WORK/token.der" --evidence ers
# Every branch of taking it apart: a CRL beside the token, no content (only its address), evidence
# of the other kind, a content type that is not time-stamped data.
openssl ca -gencrl -crldays 36500 -out "$WORK/crl.pem" 2> /dev/null
openssl crl -in "$WORK/crl.pem" -outform DER -out "$WORK/crl.der"
$PY "$FIXTURES/make_tsd.py" --out "$d/crl.tsd" --content "$WORK/content.txt" --token "$WORK/token.der" --crl "$WORK/crl.der"
$PY "$FIXTURES/make_tsd.py" --out "$d/uri-only.tsd" --data-uri http://example.it/d --token "$WORK/token.der"
$PY "$FIXTURES/make_tsd.py" --out "$d/other.tsd" --content "$WORK/content.txt" --token "$WORK/token.der" --evidence other
$PY - "$d/plain.tsd" "$d/wrong-type.tsd" <<'PYEOF'
import sys
plain = open(sys.argv[1], "rb").read()
# The content type's last arc, 31 (time-stamped data), made 2 (signed data): same length.
at = plain.index(bytes.fromhex("2a864886f70d010910011f"))
open(sys.argv[2], "wb").write(plain[:at + 10] + b"\x02" + plain[at + 11:])
PYEOF
# The token and the CRL the target writes data around, and descriptions of such data
# (fuzz/targets/TimeStampedData.cpp): parts, encoding, file name, content.
cp "$WORK/token.der" "$WORK/crl.der" "$DATA/ts/"
$PY - "$d" "$WORK/content.txt" <<'PYEOF'
import os, sys
out, content = sys.argv[1], open(sys.argv[2], "rb").read()
for name, parts, encoding in [("described", 0x0f, 0), ("described-crl", 0x07, 1), ("described-uri", 0x13, 2),
                              ("described-plain", 0x1d, 0)]:
    open(os.path.join(out, name), "wb").write(bytes([parts, encoding]) + b"documento.txt\0" + content)
PYEOF

# --- Entrust archives
d=$(seeds EntrustArchive)
$PY "$FIXTURES/make_entrust.py" --out "$d/signed.ent" --content "$WORK/content.txt" --mode signed \
  --signer-cert "$PKI/signer.cert.pem" --signer-key "$PKI/signer.key.pem"
$PY "$FIXTURES/make_entrust.py" --out "$d/signed-compressed.ent" --content "$WORK/content.txt" --mode signed \
  --signer-cert "$PKI/signer.cert.pem" --signer-key "$PKI/signer.key.pem" --digest sha1 --compress \
  --base64-runs 2 --blank-line-every 1
$PY "$FIXTURES/make_entrust.py" --out "$d/encrypted.ent" --content "$WORK/content.txt" --mode encrypted \
  --recipient "$PKI/encrypt.cert.pem" --recipient-id "$PKI/signer.cert.pem" --cipher aes-128-cbc
$PY "$FIXTURES/make_entrust.py" --out "$d/encrypted-compressed.ent" --content "$WORK/content.txt" \
  --mode encrypted --recipient "$PKI/encrypt.cert.pem" --compress --signer-cert "$PKI/signer.cert.pem" \
  --signer-key "$PKI/signer.key.pem"
$PY "$FIXTURES/make_entrust.py" --out "$d/raw.ent" --content "$WORK/content.txt" --mode signed --raw-body \
  --signer-cert "$PKI/signer.cert.pem" --signer-key "$PKI/signer.key.pem" --digest md5
ENTRUST=$d

# --- Entrust inflation: one byte of block size, then a zlib stream
d=$(seeds EntrustInflate)
$PY - "$d" "$WORK/content.txt" <<'PYEOF'
import os, sys, zlib
out, content = sys.argv[1], open(sys.argv[2], "rb").read()
for n, (block, data) in enumerate([(3, content), (0, content * 40), (63, b""), (9, bytes(range(256)) * 8)]):
    with open(os.path.join(out, f"stream{n}"), "wb") as f:
        f.write(bytes([block]) + zlib.compress(data, 9))
# Past the end: bytes after the stream in its last block, and in a block of their own.
stream = zlib.compress(content, 6)
open(os.path.join(out, "after-end"), "wb").write(bytes([63]) + stream + b"coda")
open(os.path.join(out, "after-end-block"), "wb").write(bytes([0]) + stream + b"coda" * 4)
# Content the target compresses itself (fuzz/targets/EntrustInflate.cpp): as it is, changed at one
# place, with bytes after the end, inflating past its bound.
for name, block, how in [("shaped", 5, 0x86), ("shaped-changed", 1, 0xa9), ("shaped-after-end", 63, 0x91),
                         ("shaped-over-bound", 2, 0xc9)]:
    open(os.path.join(out, name), "wb").write(bytes([block, how]) + content * 3)
PYEOF

# --- input loading: every encoding and wrapper
d=$(seeds InputLoader)
cp "$WORK/attached.der" "$WORK/detached.der" "$WORK/attached.pem" "$WORK/attached.b64" "$WORK/attached.b64lines" \
  "$WORK/enveloped.der" "$WORK/reply.tsr" "$WORK/message.m7m" "$WORK/smime.eml" "$d/"
b64 "$WORK/reply.tsr" > "$d/reply.b64"
cp "$SEEDS/TimeStampedData/plain.tsd" "$SEEDS/TimeStampedData/meta.tsd" "$ENTRUST/signed.ent" \
  "$ENTRUST/encrypted.ent" "$d/"

# --- opening end to end
d=$(seeds OpenEnvelope)
cp "$WORK/attached.der" "$WORK/detached.der" "$WORK/attached.pem" "$WORK/noattr.der" "$WORK/twosigners.der" \
  "$WORK/enveloped.der" "$WORK/reply.tsr" "$WORK/token.der" "$WORK/message.m7m" "$WORK/smime.eml" "$d/"
cp "$SEEDS/TimeStampedData/meta.tsd" "$ENTRUST/signed-compressed.ent" "$d/"
# A signature inside a signature.
openssl cms -sign -md sha256 -binary -in "$WORK/attached.der" -signer "$PKI/qualified.cert.pem" \
  -inkey "$PKI/qualified.key.pem" -nodetach -outform DER -out "$d/nested.der"

# --- decryption with the encrypt key
d=$(seeds Decryption)
cp "$WORK/enveloped.der" "$WORK/signed-enveloped.der" "$WORK/smime-enveloped.der" "$d/"
cp "$ENTRUST/encrypted.ent" "$ENTRUST/encrypted-compressed.ent" "$d/"

# --- OCSP: one fixed request about the signer's certificate, answers from the CA's database
openssl ocsp -issuer "$PKI/ca.cert.pem" -cert "$PKI/signer.cert.pem" -reqout "$DATA/ocsp/request.der" > /dev/null
d=$(seeds OcspResponse)
respond() {  # respond OUT EXTRA...
  local out=$1; shift
  openssl ocsp -index "$PKI/ca-db/index.txt" -CA "$PKI/ca.cert.pem" -reqin "$DATA/ocsp/request.der" \
    -ndays 36500 "$@" -respout "$out" > /dev/null 2>&1
}
respond "$d/responder.der" -rsigner "$PKI/ocsp.cert.pem" -rkey "$PKI/ocsp.key.pem"
respond "$d/by-ca.der" -rsigner "$PKI/ca.cert.pem" -rkey "$PKI/ca.key.pem" -resp_no_certs
respond "$d/key-id.der" -rsigner "$PKI/ocsp.cert.pem" -rkey "$PKI/ocsp.key.pem" -resp_key_id -rother "$PKI/ca.cert.pem"
openssl ocsp -issuer "$PKI/ca.cert.pem" -cert "$PKI/revoked.cert.pem" -reqout "$WORK/revoked.req" > /dev/null
openssl ocsp -index "$PKI/ca-db/index.txt" -CA "$PKI/ca.cert.pem" -reqin "$WORK/revoked.req" \
  -rsigner "$PKI/ocsp.cert.pem" -rkey "$PKI/ocsp.key.pem" -respout "$d/revoked.der" > /dev/null 2>&1
printf '\x30\x03\x0a\x01\x06' > "$d/unauthorized.der"
# The signer's own status other than good: revoked with a reason in one database, missing (unknown)
# from another; an answer without a next update; one whose first certificate may not sign OCSP.
SIGNER_SERIAL=$(openssl x509 -in "$PKI/signer.cert.pem" -noout -serial | cut -d= -f2)
awk -F'\t' -v OFS='\t' -v serial="$SIGNER_SERIAL" \
  '$4 == serial { $1 = "R"; $3 = "250101000000Z,keyCompromise" } { print }' "$PKI/ca-db/index.txt" > "$WORK/revoked-signer.txt"
awk -F'\t' -v serial="$SIGNER_SERIAL" '$4 != serial' "$PKI/ca-db/index.txt" > "$WORK/without-signer.txt"
for index in revoked-signer without-signer; do cp "$PKI/ca-db/index.txt.attr" "$WORK/$index.txt.attr"; done
respond_from() {  # respond_from INDEX OUT EXTRA...
  local index=$1 out=$2; shift 2
  openssl ocsp -index "$index" -CA "$PKI/ca.cert.pem" -reqin "$DATA/ocsp/request.der" "$@" -respout "$out" \
    > /dev/null 2>&1
}
respond_from "$WORK/revoked-signer.txt" "$d/signer-revoked.der" -rsigner "$PKI/ocsp.cert.pem" -rkey "$PKI/ocsp.key.pem" -ndays 36500
respond_from "$WORK/without-signer.txt" "$d/signer-unknown.der" -rsigner "$PKI/ocsp.cert.pem" -rkey "$PKI/ocsp.key.pem" -ndays 36500
respond_from "$PKI/ca-db/index.txt" "$d/no-next-update.der" -rsigner "$PKI/ocsp.cert.pem" -rkey "$PKI/ocsp.key.pem"
respond_from "$PKI/ca-db/index.txt" "$d/tsa-first.der" -rsigner "$PKI/tsa.cert.pem" -rkey "$PKI/tsa.key.pem" -ndays 36500
# The byte after the response has the target sign it again after a change (fuzz/targets/OcspResponse.cpp).
for response in "$d"/responder.der "$d"/signer-revoked.der "$d"/signer-unknown.der "$d"/no-next-update.der "$d"/tsa-first.der; do
  for how in 1 2 3; do
    { cat "$response"; printf "\\x0$how"; } > "${response%.der}-signed-again-$how.der"
  done
done

# --- PKCS#12 files
d=$(seeds Pkcs12Parse)
cp "$PKI/signer.p12" "$PKI/signer.legacy.p12" "$PKI/signer.rc2.p12" "$d/"
openssl pkcs12 -export -in "$PKI/encrypt.cert.pem" -inkey "$PKI/encrypt.key.pem" -certfile "$PKI/ca.cert.pem" \
  -keypbe NONE -certpbe NONE -nomac -passout "pass:$PASSWORD" -out "$d/plain.p12"
d=$(seeds ProtectedP12)
cp "$PKI/signer.p12" "$d/"
if [ -n "$PROTECT" ] && [ -x "$PROTECT" ]; then
  # The tool may come from the sanitizer build, where OpenSSL's providers count as leaked at exit;
  # the caller's other options (where reports go) stay.
  ( export LUMADEX_VOLUME_SERIAL=0x11223344 LUMADEX_REGISTRY_ROOT=$WORK/reg
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
    "$PROTECT" "$PKI/signer.p12;$d/protected.p12;$PASSWORD" > /dev/null
    "$PROTECT" "$PKI/signer.legacy.p12;$d/protected-legacy.p12;$PASSWORD" > /dev/null )
fi

# --- configuration, INI files, address books, recipient lists, certificate archives
d=$(seeds ConfigDatabase)
printf '; configurazione\r\nBaseConfig\\LogFile=/tmp/x.log   \r\nBaseConfig\\LogLevel#3\nKDL\\sureDel#1=0\r\n%s\r\n' \
  'BaseConfig\Empty=' > "$d/plain.cfg"
printf 'KDL\\controfirmaState = 1\r\nno separator\r\n??00\r\n??ZZ\r\n' > "$d/odd.cfg"
d=$(seeds IniFile)
printf '[Generale]\r\nNome=valore\r\nnumero = 42\r\n; commento\r\n[generale]\r\nAltro=\r\n[Vuota]\r\n' > "$d/basic.ini"
printf 'senza sezione=1\n[ Spazi ]\n  chiave  =  valore con spazi  \n=senza nome\n[x\nriga\n' > "$d/odd.ini"
d=$(seeds VCardStore)
SIGNER_B64=$(openssl x509 -in "$PKI/signer.cert.pem" -outform DER | openssl base64 -A)
printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:urn:uuid:1\r\nFN:Mario Rossi\r\nN:Rossi;Mario;;;\r\nEMAIL;TYPE=INTERNET:mario@example.it\r\nKEY;ENCODING=b;TYPE=X509:%s\r\nNOTE:una nota\\, lunga\r\n  piegata\r\nEND:VCARD\r\n' \
  "$SIGNER_B64" > "$d/one.vcf"
printf 'BEGIN:VCARD\nVERSION:2.1\nN:Bianchi;Anna\nEMAIL:anna@example.it\nEMAIL:a2@example.it\nEND:VCARD\nBEGIN:VCARD\nFN:Senza fine\n' > "$d/two.vcf"
d=$(seeds RecipientList)
for kind in signer encrypt; do
  openssl x509 -in "$PKI/$kind.cert.pem" -outform DER | od -An -v -tx1 | tr -d ' \n'
  printf ';'
done > "$d/two"
printf ';;zz;0102;' > "$d/junk"
# Certificates as DER one after another, for the target to write their list (fuzz/targets/RecipientList.cpp).
for kind in signer encrypt qc; do openssl x509 -in "$PKI/$kind.cert.pem" -outform DER; done > "$d/certificates.der"
{ openssl x509 -in "$PKI/ca.cert.pem" -outform DER; printf '\x30\x80\x02\x01'; } > "$d/certificate-then-open.der"
d=$(seeds CertificateZip)
$PY - "$d" "$PKI" <<'PYEOF'
import os, subprocess, sys, zipfile
out, pki = sys.argv[1], sys.argv[2]
def der(kind):
    return subprocess.run(["openssl", "x509", "-in", os.path.join(pki, kind + ".cert.pem"), "-outform", "DER"],
                          check=True, capture_output=True).stdout
with zipfile.ZipFile(os.path.join(out, "certs.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ca.cer", der("ca"))
    z.writestr("dir/signer.crt", der("signer"))
    z.writestr("encrypt.der", der("encrypt"))
    z.writestr("readme.txt", "non un certificato")
    z.writestr("UPPER.CER", der("tsa"))
with zipfile.ZipFile(os.path.join(out, "stored.zip"), "w", zipfile.ZIP_STORED) as z:
    z.writestr("qc.cer", der("qc"))
    z.writestr("empty.cer", b"")
# Entries for the target to pack itself (fuzz/targets/CertificateZip.cpp): flags, name, data.
def entry(name, data, deflated=True):
    name = name.encode()
    return bytes([1 if deflated else 0, len(name)]) + name + len(data).to_bytes(2, "big") + data
with open(os.path.join(out, "entries"), "wb") as f:
    f.write(entry("ca.cer", der("ca")) + entry("dir/signer.crt", der("signer"), False) +
            entry("encrypt.der", der("encrypt")[:-7]) + entry("README", b"senza estensione") +
            entry("cartella.cer/dentro", der("tsa")) + entry("UPPER.CER", der("tsa")) + entry("vuoto.crt", b""))
# An entry too large for a certificate, small once deflated.
with zipfile.ZipFile(os.path.join(out, "large.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("grande.der", der("qc") + bytes(10240))
PYEOF
# --- verification reports, archives that travel, update lists
d=$(seeds ReportLoader)
printf '%s' '<PKCS7DATA icon="IDIP7DATA2" label="contratto.pdf" status="0" level="1"><STATUS label="Codice errore">0</STATUS><LENGTH label="dimensione in bytes">1234</LENGTH></PKCS7DATA>' > "$d/document.xml"
printf '%s' '<SIGNERS icon="IDISIGNERS" label="Firmatari" status="2"><SIGNER icon="IDISIGNER" label="Firmatario n.2:jan.rossi" status="1" level="0" index="1"><CODE label="Codice errore">22026</CODE><NOTE label="Nota">testo</NOTE><CERT icon="IDICERT" label="Certificato" status="0"><ACCREDIT label="Accreditamento">2</ACCREDIT><C label="Cert.">MIIB</C></CERT><BAD icon="IDISIGNER" label="Stato strano" status="abc"/></SIGNER><TS icon="IDITSTAMP" label="Marca" status="1"><E label="Esito">code 0 text Ok</E></TS></SIGNERS>' > "$d/signers.xml"
d=$(seeds ArchiveExtract)
$PY - "$d" "$WORK/content.txt" <<'PYEOF'
import os, sys, zipfile
out, content = sys.argv[1], open(sys.argv[2], "rb").read()
with zipfile.ZipFile(os.path.join(out, "folder.vkr"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("dati/a.txt", content)
    z.writestr(zipfile.ZipInfo("dati/sotto/"), b"")
    z.writestr("dati/sotto/b.txt", content * 3)
    z.writestr("dati/vuoto.txt", b"")
with zipfile.ZipFile(os.path.join(out, "files.vks"), "w", zipfile.ZIP_STORED) as z:
    z.writestr("uno.txt", content)
    z.writestr("due.pdf", b"%PDF-1.4\n")
with zipfile.ZipFile(os.path.join(out, "climbing.vkr"), "w") as z:
    z.writestr("../fuori.txt", content)
    z.writestr("dati/../../fuori2.txt", content)
with zipfile.ZipFile(os.path.join(out, "link.vkr"), "w") as z:
    info = zipfile.ZipInfo("dati/collegamento")
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, "../../..")
    z.writestr("dati/collegamento/x.txt", content)
PYEOF
d=$(seeds UpdateList)
{
  printf '[UPD]\r\nLumadex\r\nLumadex firma\r\n2.1.0\r\nit\r\n 3 \r\nlumadex.upd\r\n/opt/lumadex/upd\r\nhttps://aggiornamenti.example.it/lumadex\r\n\r\nzip\r\n\r\n\r\n\r\n\r\n'
  printf '[FILE]\r\nVtrLib\r\nlibvtr.so\r\n/opt/lumadex\r\n 1 \r\n[APP]\r\n[APP]\r\n2.1.0.7\r\n 3 \r\ncorrezioni\r\n01/02/2026 10:00:00\r\nSHA256=%s\r\nSIZE=123456\r\n\r\n\r\n' \
    "$(printf x | openssl dgst -sha256 -r | cut -c1-64)"
  printf '[FILE]\r\nLeggimi\r\nleggimi.txt\r\n\r\n-2\r\n\r\n\r\n1\r\n0\r\n\r\n\r\n\r\n\r\n\r\n\r\n'
} > "$d/list.upd"
printf 'riga vagante\n[FILE]\nSolo\nsolo.txt\n/x\n 7 \n\n\n\n 12 \n\n\n\n\n\n\n' > "$d/lf-only.upd"
# --- the bus servers: documents their path arguments find, and calls (fuzz/seeds/bus_calls.py)
mkdir -p "$DATA/bus/cartella"
cp "$WORK/content.txt" "$DATA/bus/documento.txt"
cp "$WORK/attached.der" "$DATA/bus/firmato.p7m"
cp "$WORK/enveloped.der" "$DATA/bus/cartella/cifrato.p7e"
cp "$SEEDS/ReportLoader/signers.xml" "$DATA/bus/esito.xml"
printf '%s' '<?xml version="1.0"?><?xml-stylesheet type="text/xsl" href="http://127.0.0.1:9/foglio.xsl"?><fattura><riga>1</riga></fattura>' > "$DATA/bus/lotto.xml"
bus_seeds() {  # bus_seeds TARGET INTERFACE_FILE INTERFACE_NAME < JSON
  "$PY" "$ROOT/fuzz/seeds/bus_calls.py" "$ROOT/$2" "$3" "$(seeds "$1")"
}
bus_seeds SigningServiceBus service/com.vantorel.Lumadex.IQVWrapperCom.xml com.vantorel.Lumadex.IQVWrapperCom <<JSON
{
  "state": [["Attach", 0], ["MeaningOfLife", 0], ["IsLogged", 0], ["Error2String", 0, 22026], ["UserDN", 0],
            ["UserDNExt", 0, 1], ["GetConfValue", 0, "Plugins\\\\Pkcs12Plugin", "enabled"], ["GetSignerNumber", 0],
            ["GetSignerDetail", 0, 0], ["Release", 0]],
  "buffers": [["P7OpenBuffer", 1, {"file": "$WORK/attached.der"}, "", 0, 0],
              ["P7OpenBuffer", 0, {"file": "$WORK/enveloped.der"}, "", 1, 1],
              ["P7CreateBuffer", 0, {"file": "$WORK/content.txt"}, 4, "", 0, 0, 0, 0]],
  "files": [["GetFileTypeP7", 0, "firmato.p7m"], ["P7OpenFile", 0, "firmato.p7m", "aperto.txt", 0, 0],
            ["BVerify", 0, "firmato.p7m", "esito.xml"], ["Verify", 0, "cartella/cifrato.p7e"],
            ["BDecrypt", 0, "cartella/cifrato.p7e", "chiaro.txt"],
            ["P7CreateFile", 0, "documento.txt", "documento.txt.p7m", 1, "", 1, 0, 0, 0], ["WipeFile", 0, "documento.txt"]],
  "login": [["Logon", 0, "P12_ENGINE", "chiave.p12", "prova123", ""], ["BLogin", 0, "12345678", 1],
            ["BSign", 0, 1, "documento.txt", "documento.p7m", 0, 0], ["Logout", 0],
            ["OnWrapperEventEx", 1, 10, "accesso"], ["OnWrapperEvent", 0]],
  "wrong": [["Error2String", 2, -1], ["Attach", 2]]
}
JSON
bus_seeds BasketBus basket/com.vantorel.Lumadex.IWrapperCom2.xml com.vantorel.Lumadex.IWrapperCom2 <<JSON
{
  "contents": [["Attach", 0], ["OpenBasketSign", 0, 2, 1, 0, 0, 0, 1],
               ["WriteBasketSign", 0, {"file": "$WORK/content.txt"}, "txt", "Documento uno", "1"],
               ["WriteBasketSign", 0, {"file": "$WORK/attached.der"}, "p7m", "Documento due", "2"],
               ["ReadBasketSign", 0], ["lastError", 0], ["lastSigned", 0], ["CloseBasketSign", 0], ["Release", 0]],
  "paths": [["OpenBasketSign", 0, 1, 2, 1, 3, 0, 2], ["WriteBasketSign", 1, "/documento.txt", "", "Percorso", "a"],
            ["ReadBasketSign", 1], ["CloseBasketSign", 0]],
  "review": [["OpenBasketSign", 0, 1, 1, 0, 0, 1, 3], ["WriteBasketSign", 0, "testo", "../x", "", ""],
             ["WriteBasketSign", 0, "testo", "txt", "", ""], ["ReadBasketSign", 1], ["lastError", 0]]
}
JSON
viewer_seeds() {  # viewer_seeds TARGET NAME < JSON
  local lower
  lower=$(echo "$2" | tr '[:upper:]' '[:lower:]')
  bus_seeds "$1" "viewers/$lower/com.vantorel.Lumadex.$2.IIVisualizzatore.xml" "com.vantorel.Lumadex.$2.IIVisualizzatore"
}
viewer_seeds VedrixBus Vedrix <<JSON
{
  "views": [["Attach", 0], ["ViewOperationResult", 0, {"file": "$DATA/bus/esito.xml"}],
            ["PreviewDocument", 0, "documento.txt", 0, 0, "", 0, ""],
            ["PreviewDocument", 0, "firmato.p7m", 1, 1, "documento.txt", 0, {"file": "$DATA/bus/esito.xml"}],
            ["lastError", 0], ["Release", 0]],
  "signing": [["VisualSignFile", 0, "documento.txt", 0, 0, "documento.txt.p7m"],
              ["VisualSignBuffer", 0, {"file": "$WORK/content.txt"}, "txt", 0, 0, 1],
              ["VisualSignXMLFile", 0, "lotto.xml", 0, 0, "lotto.xml.p7m"],
              ["VisualSignXMLBuffer", 0, {"file": "$DATA/bus/lotto.xml"}, 0, 0, 1],
              ["pbVisualSignBuffer", 0], ["pbVisualSignXMLBuffer", 0]],
  "batch": [["OpenXmlBufferMassiveSign", 0, 2, 0, 1],
            ["WriteXmlBufferMassiveSign", 0, {"file": "$DATA/bus/lotto.xml"}, "Fattura 1", "1"],
            ["WriteXmlBufferMassiveSign", 1, {"file": "$WORK/attached.der"}, "Fattura 2", "2"],
            ["ReadXmlBufferMassiveSign", 1], ["lastXmlSigned", 0], ["lastXmlIndex", 0],
            ["CloseXmlBufferMassiveSign", 0]]
}
JSON
viewer_seeds ElvarisBus Elvaris <<JSON
{
  "views": [["Attach", 0], ["ViewOperationResult", 0, {"file": "$DATA/bus/esito.xml"}],
            ["PreviewDocument", 0, "documento.txt", 0, 0, [], 0, "", -1, []],
            ["PreviewDocument", 0, "firmato.p7m", 1, 2, ["documento.txt", "cartella"], 1,
             {"file": "$DATA/bus/esito.xml"}, 1, [0, 1, -1]],
            ["lastError", 0], ["Release", 0]],
  "signing": [["VisualSignFile", 0, "firmato.p7m", 1, 1, "firmato2.p7m"],
              ["VisualSignBuffer", 1, {"file": "$WORK/attached.der"}, "p7m", 0, 1, 2],
              ["VisualSignXMLBuffer", 0, {"file": "$DATA/bus/lotto.xml"}, 0, 0, 1], ["lastError", 0]]
}
JSON
d=$(seeds StylesheetHref)
cp "$DATA/bus/lotto.xml" "$d/"
printf '%s' '<?xml-stylesheet href="senza-fine?><a/>' > "$d/unterminated.xml"
printf '%s' '<!DOCTYPE a [<!ENTITY e "x">]><?altro?><?xml-stylesheet type="text/xsl"?><a>&e;</a>' > "$d/no-href.xml"
# Nodes for the target to write a document around (fuzz/targets/StylesheetHref.cpp).
printf 'cnota\0paltro="x"\0http://127.0.0.1:9/foglio.xsl' > "$d/described"
printf 'stype="text/xsl" href="senza-fine\0http://127.0.0.1:9/secondo.xsl' > "$d/described-open"
printf 'shref=""\0cx' > "$d/described-empty"
touch "$OUT/complete"
echo "seeds in $SEEDS"
