#!/usr/bin/env bash
# make-test-pki.sh OUTDIR
#
# Generates the PKI that the tests run against, with the openssl command line only. Every file
# has a fixed name, so tests address them by name; keys are new on every run.
#
#   ca.cnf                  the one configuration of every openssl call below
#   ca-db/                  the CA's database (index.txt, serial, newcerts/), for revocation and
#                           OCSP responders
#   ca.key.pem, ca.key.der  the root CA's key (PKCS#8, unencrypted)
#   ca.cert.pem, ca.cert.der
#                           "Lumadex Test CA", self-signed, names as PrintableString, valid until
#                           2060 (so its notAfter is a GeneralizedTime)
#   <kind>.key.pem, <kind>.key.der, <kind>.csr.pem, <kind>.cert.pem, <kind>.cert.der, <kind>.p12
#                           for each signer kind, issued by the root CA:
#     signer      serial 1001  digitalSignature; CN with an accented letter and an emailAddress
#     qualified   serial 1002  nonRepudiation; a multi-valued RDN (GN + SN)
#     encrypt     serial 1003  keyEncipherment; an organisation name with a comma
#     expired     serial 1004  digitalSignature; expired 30 days ago
#     expiring    serial 1005  digitalSignature; expires in 10 days
#     tsa         serial 1020  time-stamp authority: extendedKeyUsage critical timeStamping and
#                              nothing else (as `openssl ts -reply` demands), DNS name
#                              tsa.example.it
#   signer.legacy.p12       the signer as older programs export it: 3DES for key and
#                           certificates, SHA-1 MAC
#
# Every PKCS#12 file holds the key, the certificate and the CA certificate, under the password
# in TEST_PKI_PASSWORD ("prova123" unless set), with the kind as its friendly name.
#
# To add a certificate kind: an extension section in write_config, and a make_<kind> function
# that calls issue_signer, called from main (and the kind in new_keys there, for speed).

set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi

OUT=$(mkdir -p "$1" && cd "$1" && pwd)
PASSWORD=${TEST_PKI_PASSWORD:-prova123}
# Keep openssl away from the machine's own configuration.
export OPENSSL_CONF="$OUT/ca.cnf"

NOW=$(date -u +%s)

# utc_date OFFSET_DAYS: the moment now + OFFSET_DAYS days, as openssl ca takes it.
utc_date() {
  date -u -d "@$(( NOW + $1 * 86400 ))" +%Y%m%d%H%M%SZ
}

write_config() {
  cat > "$OUT/ca.cnf" <<EOF
# Written by make-test-pki.sh.
[ req ]
distinguished_name = req_dn
string_mask = utf8only
utf8 = yes
prompt = no

# The CA's own name is kept in PrintableString, as in many real CAs, so that names in
# different string types meet in the tests.
[ req_printable ]
distinguished_name = req_dn
string_mask = default
prompt = no

[ req_dn ]

[ ca ]
default_ca = test_ca

[ test_ca ]
dir = $OUT/ca-db
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
certificate = $OUT/ca.cert.pem
private_key = $OUT/ca.key.pem
default_md = sha256
policy = policy_any
unique_subject = no
email_in_dn = yes
copy_extensions = none

[ policy_any ]
commonName = supplied

[ ext_ca ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ ext_signer ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

# A subject with an emailAddress; without one, email:copy would write an empty (invalid) SAN.
[ ext_signer_email ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:copy

[ ext_qualified ]
basicConstraints = critical, CA:false
keyUsage = critical, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_encrypt ]
basicConstraints = critical, CA:false
keyUsage = critical, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_tsa ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it
EOF
}

init_ca_db() {
  mkdir -p "$OUT/ca-db/newcerts"
  : > "$OUT/ca-db/index.txt"
  echo 01 > "$OUT/ca-db/serial"
}

# new_key NAME: NAME.key.pem and NAME.key.der, RSA 2048, PKCS#8 unencrypted.
new_key() {
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$OUT/$1.key.pem"
  openssl pkey -in "$OUT/$1.key.pem" -outform DER -out "$OUT/$1.key.der"
}

# new_request NAME SUBJECT [SECTION]: NAME.csr.pem for NAME's key; SUBJECT as -subj takes it
# ("/" between RDNs, "+" inside a multi-valued one), in UTF-8.
new_request() {
  openssl req -new -utf8 -section "${3:-req}" -key "$OUT/$1.key.pem" -subj "$2" \
    -out "$OUT/$1.csr.pem"
}

# issue NAME SERIAL EXTENSIONS START_DAYS END_DAYS|END_DATE [-selfsign]: the CA signs
# NAME.csr.pem into NAME.cert.pem and NAME.cert.der.
issue() {
  local name=$1 serial=$2 extensions=$3 start=$4 end=$5
  shift 5
  case $end in
    *Z) ;;
    *) end=$(utc_date "$end") ;;
  esac
  echo "$serial" > "$OUT/ca-db/serial"
  # -preserveDN keeps the request's name as it is: order, string types, multi-valued RDNs.
  openssl ca -batch -notext -utf8 -preserveDN "$@" -extensions "$extensions" \
    -startdate "$(utc_date "$start")" -enddate "$end" \
    -in "$OUT/$name.csr.pem" -out "$OUT/$name.cert.pem"
  openssl x509 -in "$OUT/$name.cert.pem" -outform DER -out "$OUT/$name.cert.der"
}

# export_p12 NAME OUTFILE [pkcs12 options]: key, certificate and CA certificate.
export_p12() {
  local name=$1 file=$2
  shift 2
  openssl pkcs12 -export -inkey "$OUT/$name.key.pem" -in "$OUT/$name.cert.pem" \
    -certfile "$OUT/ca.cert.pem" -name "$name" -passout "pass:$PASSWORD" "$@" \
    -out "$OUT/$file"
}

# new_keys NAME...: the keys of all NAMEs at once; key generation is most of the script's time.
new_keys() {
  local pids=() name pid
  for name in "$@"; do
    new_key "$name" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid"
  done
}

# issue_signer NAME SERIAL SUBJECT EXTENSIONS START_DAYS END_DAYS: key (unless made already),
# request, certificate and PKCS#12 of one end entity.
issue_signer() {
  [ -f "$OUT/$1.key.pem" ] || new_key "$1"
  new_request "$1" "$3"
  issue "$1" "$2" "$4" "$5" "$6"
  export_p12 "$1" "$1.p12"
}

make_ca() {
  [ -f "$OUT/ca.key.pem" ] || new_key ca
  new_request ca "/C=IT/O=Lumadex Test/OU=Certification Service/CN=Lumadex Test CA" \
    req_printable
  issue ca 01 ext_ca -1 20601231235959Z -selfsign -keyfile "$OUT/ca.key.pem"
}

make_signer() {
  issue_signer signer 1001 \
    "/C=IT/O=Lumadex Test/CN=Nicolò Rossi/emailAddress=nicolo.rossi@example.it" \
    ext_signer_email -1 730
  export_p12 signer signer.legacy.p12 -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1
}

make_qualified() {
  issue_signer qualified 1002 \
    "/C=IT/O=Lumadex Test/GN=Anna+SN=Bianchi/serialNumber=TINIT-BNCNNA80A41H501Y/CN=Anna Bianchi" \
    ext_qualified -1 730
}

make_encrypt() {
  issue_signer encrypt 1003 \
    "/C=IT/O=Rossi, Bianchi & C. S.p.A./OU=Ufficio Protocollo/CN=Protocollo Generale" \
    ext_encrypt -1 730
}

make_expired() {
  issue_signer expired 1004 "/C=IT/O=Lumadex Test/CN=Giulia Neri" ext_signer -400 -30
}

make_expiring() {
  issue_signer expiring 1005 "/C=IT/O=Lumadex Test/CN=Luca Bruno" ext_signer -1 10
}

make_tsa() {
  issue_signer tsa 1020 "/C=IT/O=Lumadex Test/CN=Lumadex Test TSA" ext_tsa -1 730
}

main() {
  write_config
  init_ca_db
  new_keys ca signer qualified encrypt expired expiring tsa
  make_ca
  make_signer
  make_qualified
  make_encrypt
  make_expired
  make_expiring
  make_tsa
}

main
