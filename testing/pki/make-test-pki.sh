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
#     tsa-lax     serial 1021  tsa's key; extendedKeyUsage timeStamping, not critical
#     tsa-wide    serial 1022  tsa's key; extendedKeyUsage critical timeStamping and codeSigning
#     tsa-encipher, tsa-certsign, tsa-mixed, tsa-ca, tsa-bare, tsa-netscape-ca  serials 1023 to 1028
#                              tsa's key and extendedKeyUsage, with a keyUsage of keyEncipherment
#                              only, keyCertSign only, or digitalSignature and keyEncipherment;
#                              a CA's basicConstraints (CA:TRUE) and no keyUsage; neither
#                              basicConstraints nor keyUsage; a CA's Netscape certificate types
#                              (objCA, sslCA, emailCA) and neither basicConstraints nor keyUsage
#     server      serial 1030  TLS server of the loopback HTTPS peer: extendedKeyUsage serverAuth,
#                              subjectAltName IP:127.0.0.1 and DNS:localhost
#     client      serial 1031  TLS client: extendedKeyUsage clientAuth
#     qc          serial 1234567890 (hex, above 32 bits)  a qualified certificate: nonRepudiation;
#                              qcStatements QcCompliance, QcSSCD, QcRetentionPeriod 20,
#                              QcLimitValue 10000 EUR and a QcType (eSign); subjectDirectoryAttributes
#                              with dateOfBirth 19700101000000Z; a certificate policy with a CPS URI
#                              holding "&" and a user notice (organization, numbers 1, 2, 3, text)
#     qc-numeric  serial C0FFEE0001  qc's key; qcStatements (critical) QcCompliance,
#                              QcRetentionPeriod 10, QcLimitValue 5 x 10^2 in the numeric currency 978
#                              and a QcType; dateOfBirth 20510315000000Z
#     qc-minimal  serial 1040  qc's key; qcStatements QcCompliance and QcSSCD only
#     ocsp        serial 1050  OCSP responder: extendedKeyUsage OCSPSigning, id-pkix-ocsp-nocheck
#     revoked     serial 1051  digitalSignature; revoked in ca-db/index.txt for keyCompromise
#     unknown     serial 1052  digitalSignature; issued outside ca-db, so a responder that
#                              answers from ca-db/index.txt does not know it
#     codesign    serial 1060  update signing: digitalSignature, extendedKeyUsage codeSigning
#     codesign-expired  serial 1061  the same extensions, expired 30 days ago
#     codesign-self     self-signed, the same extensions, issued by nobody the CA knows
#     codesign-future   serial 1062  the same extensions as codesign, valid from 30 days on
#     codesign-ca       serial 1063  a CA below the root for update signers (pathlen 0)
#     codesign-sub      serial 1064  codesign's extensions, issued by codesign-ca (not in ca-db)
#     codesign-encipher serial 1065  extendedKeyUsage codeSigning, but keyUsage keyEncipherment
#                              only: no digitalSignature
#   signer.legacy.p12       the signer as older programs export it: 3DES for key and
#                           certificates, SHA-1 MAC
#   signer.rc2.p12          the signer as `openssl pkcs12 -export -legacy` writes it: RC2-40 for
#                           the certificates, 3DES for the key, SHA-1 MAC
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

[ ext_tsa_lax ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_tsa_wide ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_tsa_encipher ]
basicConstraints = critical, CA:false
keyUsage = critical, keyEncipherment
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_tsa_certsign ]
basicConstraints = critical, CA:false
keyUsage = critical, keyCertSign
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_tsa_mixed ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_tsa_ca ]
basicConstraints = critical, CA:true
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_tsa_bare ]
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_tsa_netscape_ca ]
nsCertType = objCA, sslCA, emailCA
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:tsa.example.it

[ ext_server ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1, DNS:localhost

[ ext_client ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_codesign ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_codesign_encipher ]
basicConstraints = critical, CA:false
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_codesign_ca ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_codesign_self ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash

[ ext_ocsp ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = OCSPSigning
noCheck = ignored
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

# Qualified certificates (make_qc). The qcStatements and subjectDirectoryAttributes values are
# written out in DER through openssl's ASN1: syntax, since openssl has no names for them.
[ ext_qc ]
basicConstraints = critical, CA:false
keyUsage = critical, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
certificatePolicies = @qc_policy
qcStatements = ASN1:SEQUENCE:qc_statements
subjectDirectoryAttributes = ASN1:SEQUENCE:qc_dir_attrs

[ qc_policy ]
policyIdentifier = 1.3.6.1.4.1.99999.1.1
CPS.1 = "https://ca.example.it/cps?lang=it&v=2"
userNotice.1 = @qc_notice

[ qc_notice ]
organization = "Lumadex Test"
noticeNumbers = 1, 2, 3
explicitText = "Certificato qualificato di prova"

[ qc_statements ]
compliance = SEQUENCE:qc_compliance
sscd = SEQUENCE:qc_sscd
retention = SEQUENCE:qc_retention_20
limit = SEQUENCE:qc_limit_eur
type = SEQUENCE:qc_type

[ qc_compliance ]
id = OID:0.4.0.1862.1.1

[ qc_sscd ]
id = OID:0.4.0.1862.1.4

[ qc_retention_20 ]
id = OID:0.4.0.1862.1.3
years = INTEGER:20

[ qc_limit_eur ]
id = OID:0.4.0.1862.1.2
value = SEQUENCE:qc_limit_eur_value

[ qc_limit_eur_value ]
currency = PRINTABLESTRING:EUR
amount = INTEGER:10000
exponent = INTEGER:0

[ qc_type ]
id = OID:0.4.0.1862.1.6
types = SEQUENCE:qc_type_list

[ qc_type_list ]
esign = OID:0.4.0.1862.1.6.1

[ qc_dir_attrs ]
dob = SEQUENCE:qc_dob_1970

[ qc_dob_1970 ]
type = OID:1.3.6.1.5.5.7.9.1
values = SET:qc_dob_1970_values

[ qc_dob_1970_values ]
date = GENERALIZEDTIME:19700101000000Z

[ ext_qc_numeric ]
basicConstraints = critical, CA:false
keyUsage = critical, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
qcStatements = critical, ASN1:SEQUENCE:qc_numeric_statements
subjectDirectoryAttributes = ASN1:SEQUENCE:qc_numeric_dir_attrs

[ qc_numeric_statements ]
compliance = SEQUENCE:qc_compliance
retention = SEQUENCE:qc_retention_10
limit = SEQUENCE:qc_limit_978
type = SEQUENCE:qc_type

[ qc_retention_10 ]
id = OID:0.4.0.1862.1.3
years = INTEGER:10

[ qc_limit_978 ]
id = OID:0.4.0.1862.1.2
value = SEQUENCE:qc_limit_978_value

[ qc_limit_978_value ]
currency = INTEGER:978
amount = INTEGER:5
exponent = INTEGER:2

[ qc_numeric_dir_attrs ]
dob = SEQUENCE:qc_dob_2051

[ qc_dob_2051 ]
type = OID:1.3.6.1.5.5.7.9.1
values = SET:qc_dob_2051_values

[ qc_dob_2051_values ]
date = GENERALIZEDTIME:20510315000000Z

[ ext_qc_minimal ]
basicConstraints = critical, CA:false
keyUsage = critical, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
qcStatements = ASN1:SEQUENCE:qc_minimal_statements

[ qc_minimal_statements ]
compliance = SEQUENCE:qc_compliance
sscd = SEQUENCE:qc_sscd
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
  export_p12 signer signer.rc2.p12 -legacy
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

# The authority, two certificates of its key whose extendedKeyUsage is no authority's, and six
# with the authority's extendedKeyUsage whose keyUsage, basicConstraints or Netscape types decide.
make_tsa() {
  issue_signer tsa 1020 "/C=IT/O=Lumadex Test/CN=Lumadex Test TSA" ext_tsa -1 730
  local serial=1021 kind
  for kind in tsa-lax tsa-wide tsa-encipher tsa-certsign tsa-mixed tsa-ca tsa-bare tsa-netscape-ca; do
    cp "$OUT/tsa.key.pem" "$OUT/$kind.key.pem"
    cp "$OUT/tsa.key.der" "$OUT/$kind.key.der"
    issue_signer "$kind" "$serial" "/C=IT/O=Lumadex Test/CN=Lumadex Test TSA" "ext_${kind//-/_}" -1 730
    serial=$((serial + 1))
  done
}

make_server() {
  issue_signer server 1030 "/C=IT/O=Lumadex Test/CN=localhost" ext_server -1 730
}

make_client() {
  issue_signer client 1031 "/C=IT/O=Lumadex Test/OU=Servizi Web/CN=Client Prova Lumadex" ext_client -1 730
}

# The OCSP responder and the three statuses it answers from ca-db/index.txt: good (every other
# kind), revoked and unknown.
make_ocsp() {
  new_keys ocsp revoked unknown
  issue_signer ocsp 1050 "/C=IT/O=Lumadex Test/CN=Lumadex Test OCSP Responder" ext_ocsp -1 730
  issue_signer revoked 1051 "/C=IT/O=Lumadex Test/CN=Paolo Gialli" ext_signer -1 730
  openssl ca -batch -revoke "$OUT/revoked.cert.pem" -crl_reason keyCompromise
  new_request unknown "/C=IT/O=Lumadex Test/CN=Sara Ignoti"
  openssl x509 -req -in "$OUT/unknown.csr.pem" -CA "$OUT/ca.cert.pem" -CAkey "$OUT/ca.key.pem" \
    -set_serial 0x1052 -days 730 -extfile "$OUT/ca.cnf" -extensions ext_signer -out "$OUT/unknown.cert.pem"
  openssl x509 -in "$OUT/unknown.cert.pem" -outform DER -out "$OUT/unknown.cert.der"
  export_p12 unknown unknown.p12
}

# The update-signing certificate, the four that must not pass for it, and a signer below a CA of
# its own under the root.
make_codesign() {
  issue_signer codesign 1060 "/C=IT/O=Lumadex Test/CN=Lumadex Test Update Signing" ext_codesign -1 730
  issue_signer codesign-expired 1061 "/C=IT/O=Lumadex Test/CN=Lumadex Old Update Signing" ext_codesign -400 -30
  issue_signer codesign-future 1062 "/C=IT/O=Lumadex Test/CN=Lumadex Next Update Signing" ext_codesign 30 730
  issue_signer codesign-encipher 1065 "/C=IT/O=Lumadex Test/CN=Lumadex Update Encipherment" ext_codesign_encipher \
    -1 730
  issue_signer codesign-ca 1063 "/C=IT/O=Lumadex Test/CN=Lumadex Test Publishers CA" ext_codesign_ca -1 730
  new_request codesign-sub "/C=IT/O=Lumadex Test/CN=Lumadex Publisher Update Signing"
  openssl x509 -req -in "$OUT/codesign-sub.csr.pem" -CA "$OUT/codesign-ca.cert.pem" -CAkey "$OUT/codesign-ca.key.pem" \
    -set_serial 0x1064 -days 730 -extfile "$OUT/ca.cnf" -extensions ext_codesign -out "$OUT/codesign-sub.cert.pem"
  openssl x509 -in "$OUT/codesign-sub.cert.pem" -outform DER -out "$OUT/codesign-sub.cert.der"
  openssl req -new -x509 -utf8 -key "$OUT/codesign-self.key.pem" -subj "/C=IT/O=Lumadex Test/CN=Lumadex Test Update Signing" \
    -extensions ext_codesign_self -days 730 -out "$OUT/codesign-self.cert.pem"
  openssl x509 -in "$OUT/codesign-self.cert.pem" -outform DER -out "$OUT/codesign-self.cert.der"
}

# The three qualified kinds share one key: only their extensions differ.
make_qc() {
  local subject="/C=IT/O=Lumadex Test/GN=Maria/SN=Verdi/serialNumber=TINIT-VRDMRA70A41H501X/CN=Maria Verdi"
  issue_signer qc 1234567890 "$subject" ext_qc -1 730
  for kind in qc-numeric qc-minimal; do
    cp "$OUT/qc.key.pem" "$OUT/$kind.key.pem"
    cp "$OUT/qc.key.der" "$OUT/$kind.key.der"
  done
  issue_signer qc-numeric C0FFEE0001 "$subject" ext_qc_numeric -1 730
  issue_signer qc-minimal 1040 "$subject" ext_qc_minimal -1 730
}

main() {
  write_config
  init_ca_db
  new_keys ca signer qualified encrypt expired expiring tsa server client qc codesign codesign-expired codesign-self \
    codesign-future codesign-encipher codesign-ca codesign-sub
  make_ca
  make_signer
  make_qualified
  make_encrypt
  make_expired
  make_expiring
  make_tsa
  make_server
  make_client
  make_qc
  make_ocsp
  make_codesign
}

main
