#!/usr/bin/env bash
# run-entry-points-check.sh JAVA CLASSES LIBRARY P12_ENGINE MAKE_PKI
#
# The Java check of the library's natives: a temporary installation of the library with the
# PKCS#12 engine only, the test PKI, the Java program under -Xcheck:jni, and then openssl on
# what it signed.
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 JAVA CLASSES LIBRARY P12_ENGINE MAKE_PKI" >&2
  exit 2
fi
JAVA=$1 CLASSES=$2 LIBRARY=$3 P12_ENGINE=$4 MAKE_PKI=$5

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
install=$tmp/install work=$tmp/work pki=$tmp/pki
mkdir -p "$install/plugins" "$work"
cp "$LIBRARY" "$install/"
cp "$P12_ENGINE" "$install/plugins/"
bash "$MAKE_PKI" "$pki" >"$tmp/pki.log" 2>&1 || { cat "$tmp/pki.log"; echo "FAIL - test PKI"; exit 1; }

fail() {
  echo "FAIL - $*"
  exit 1
}

# The Java machine finds a native by its name alone: all nine must leave the library, ShowConfig
# included, which the Java program cannot run here (its dialog waits for a person).
exported=$(nm -D --defined-only "$install/libVtrSecurityWrapper.so" | awk '{print $3}' |
  grep '^Java_com_vantorel_kdl_QVBasic_' | sort | tr '\n' ' ')
expected=""
for name in Finalize GetErrorString Initialize Login Logout PDFSign Pkcs7Sign ShowConfig Verify; do
  expected+="Java_com_vantorel_kdl_QVBasic_$name "
done
[ "$exported" = "$expected" ] || fail "exported natives: $exported"
echo "ok - the nine natives are exported"

# No display: a dialog the library would show answers as cancelled instead of waiting.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config LUMADEX_REGISTRY_ROOT=$tmp/registry
export LUMADEX_LOCRES_FILE=$work/VtrCoreLocRes.cfg
# The Java machine takes file names in the locale's encoding.
export LC_ALL=C.UTF-8

status=0
"$JAVA" -XX:-UsePerfData -Xcheck:jni -XX:ErrorFile="$tmp/hs_err_%p.log" -Djava.library.path="$install" -cp "$CLASSES" com.vantorel.kdl.EntryPointsCheck \
  "$work" "$pki/signer.p12" >"$tmp/java.out" 2>&1 || status=$?
cat "$tmp/java.out"
[ "$status" -eq 0 ] || fail "the Java check ended with $status"
# -Xcheck:jni reports misuse (a pending exception, a leaked reference) as warnings, not failures.
if grep -q '^WARNING' "$tmp/java.out"; then fail "the JNI checks warned"; fi

documents=("$work"/documento*.txt)
[ ${#documents[@]} -eq 1 ] || fail "documents: ${documents[*]}"
document=${documents[0]}

cms_verify() {
  openssl cms -verify -binary -inform DER -CAfile "$pki/ca.cert.pem" -out "$tmp/verified" "$@" 2>"$tmp/cms.err" ||
    fail "openssl cms -verify $*: $(cat "$tmp/cms.err")"
}
for envelope in signed.p7m again.p7m; do
  cms_verify -in "$work/$envelope"
  cmp -s "$tmp/verified" "$document" || fail "$envelope does not hold the document"
  echo "ok - $envelope verifies with openssl cms"
done
openssl cms -cmsout -print -inform DER -in "$work/detached.p7s" | grep -q 'eContent: <ABSENT>' ||
  fail "detached.p7s holds its content"
cms_verify -in "$work/detached.p7s" -content "$document"
echo "ok - detached.p7s is detached and verifies with openssl cms"
