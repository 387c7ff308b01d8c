#!/usr/bin/env bash
# consumer-test.sh BUILD_DIR SOURCE_DIR
#
# The README's road for a program of one's own: the build installed into a new prefix; the
# README's C example (the same text as examples/firma.c) built against that installation alone,
# with the README's command and with find_package; each build run as the README runs it, from a
# folder of the user's own, signs a document with the signer of the test PKI in
# LUMADEX_TEST_PKI, and openssl verifies what it wrote; so does the README's Python example, run
# with its password on standard input. Those runs leave the PKCS#12 engine on in the user's
# settings: the installed signing service of the same user, which has no configuration file,
# logs on with it.
set -euo pipefail
BUILD=$1
SOURCE=$2
PKI=${LUMADEX_TEST_PKI:?the test PKI folder}

# shellcheck source=install/tests/checks.sh
source "$(dirname "$0")/checks.sh" consumer
PREFIX=$WORK/prefix

cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.log"
for file in lib/lumadex/libVtrSecurityWrapper.so lib/lumadex/plugins/VtrP12Engine.so \
            lib/lumadex/plugins/VtrP11Engine.so lib/lumadex/plugins/other/VtrCoreLocRes.cfg \
            include/lumadex/VtrSecurityWrapper.h bin/CreateProtectedP12; do
  [ -e "$PREFIX/$file" ] || fail "not installed: $file"
done

# As the README says for a prefix of one's own.
export PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
# The header stands alone and is plain C.
# shellcheck disable=SC2046
printf '#include <VtrSecurityWrapper.h>\n' |
  cc -std=c99 -Wall -Wextra -Werror -fsyntax-only -x c - $(pkg-config --cflags lumadex) || fail "the header is no plain C"

# The README's block is the example, and builds with the README's command (and without a warning).
mkdir "$WORK/user" "$WORK/consumer-source"
cd "$WORK/user"
sed -n '/^```c$/,/^```$/{/^```/d;p}' "$SOURCE/README.md" > firma.c
cmp -s firma.c "$SOURCE/examples/firma.c" || fail "the README's C block differs from examples/firma.c"
# shellcheck disable=SC2046
cc firma.c $(pkg-config --cflags --libs lumadex) || fail "the README's command does not build firma.c"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$WORK/firma-checked" firma.c $(pkg-config --cflags --libs lumadex) ||
  fail "firma.c builds with warnings"
cp "$SOURCE/install/tests/consumer/CMakeLists.txt" firma.c "$WORK/consumer-source/"
{ cmake -S "$WORK/consumer-source" -B "$WORK/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" &&
  cmake --build "$WORK/consumer"; } > "$WORK/consumer.log" || fail "find_package build: $(cat "$WORK/consumer.log")"
rm firma.c
[ "$failures" -eq 0 ] || exit 1

export XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data HOME=$WORK
cp "$PKI/signer.p12" chiave.p12
echo "Contratto." > contratto.txt

# run EXPECTED_STATUS PROGRAM ARGS...: the password of the test PKI on standard input.
run() {
  local expected=$1 status=0
  shift
  printf 'prova123\n' | "$@" > "$WORK/out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "$* exited with $status, not $expected: $(cat "$WORK/out")"
}

# The example's checks before the password, a row each in a folder of its own: a ConfigDb.cfg
# that the library would not read, or a document that is no regular file, is named at once with
# its own message (a FIFO, once opened, would keep the example waiting for ever); nothing is
# started, and the user's settings are untouched. Mode 000 keeps only users other than root from
# reading: run as root, that row runs as nobody.
engine_line() { printf 'Plugins\\Pkcs12Plugin\\enabled=1\r\n' > ConfigDb.cfg; }
lay_out() {  # ROW: the row's files in the current folder
  cp "$WORK/user/contratto.txt" "$WORK/user/chiave.p12" .
  chmod 644 contratto.txt chiave.p12
  case $1 in
    missing) ;;
    fifo) mkfifo ConfigDb.cfg ;;
    device) ln -s /dev/zero ConfigDb.cfg ;;
    folder) mkdir ConfigDb.cfg ;;
    large) engine_line && truncate -s $((4 * 1024 * 1024 + 1)) ConfigDb.cfg ;;
    unreadable) engine_line && chmod 000 ConfigDb.cfg ;;
    fifo-document) engine_line && rm contratto.txt && mkfifo contratto.txt ;;
  esac
}
while IFS='|' read -r row message; do
  mkdir -p "$WORK/roads/$row"
  cd "$WORK/roads/$row"
  lay_out "$row"
  as=()
  if [ "$row" = unreadable ] && [ "$(id -u)" -eq 0 ]; then
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    chmod 711 "$WORK"
  fi
  run 1 timeout 30 ${as[@]+"${as[@]}"} "$WORK/user/a.out" contratto.txt chiave.p12
  chmod 700 "$WORK"
  grep -qx "$message" "$WORK/out" || fail "$row: $(cat "$WORK/out")"
  [ ! -e contratto.txt.p7m ] && [ ! -e "$XDG_CONFIG_HOME/lumadex" ] || fail "$row: the refused run left files"
done <<'ROWS'
missing|ConfigDb.cfg nella cartella corrente: non esiste
fifo|ConfigDb.cfg nella cartella corrente: non è un file ordinario
device|ConfigDb.cfg nella cartella corrente: non è un file ordinario
folder|ConfigDb.cfg nella cartella corrente: non è un file ordinario
large|ConfigDb.cfg nella cartella corrente: più grande di 4 MiB
unreadable|ConfigDb.cfg nella cartella corrente: lettura non permessa
fifo-document|Impossibile leggere contratto.txt: non è un file ordinario
ROWS
cd "$WORK/user"

# With a display (the tests' offscreen platform, then an X server of its own where there is one),
# a log that cannot be written (a FIFO) is said in a box that the program's end still finds shown
# or coming on show: the example, the example without its Unload and the Python example end as
# they would without it. (The run below saves the engine's line alone again, and the log's
# defaults.)
mkdir "$WORK/notice"
cd "$WORK/notice"
cp "$WORK/user/contratto.txt" "$WORK/user/chiave.p12" .
cp chiave.p12 firmatario.p12
mkfifo coda.log
engine_line
printf 'BaseConfig\\LogLevel=4\r\nBaseConfig\\LogFile=%s\r\n' "$PWD/coda.log" >> ConfigDb.cfg
cp ConfigDb.cfg start.cfg
sed -n '/^```python$/,/^```$/{/^```/d;p}' "$SOURCE/README.md" > firma.py
printf 'open("documento.p7m", "wb").write(signed or b"")\nsys.exit(result)\n' >> firma.py
grep -vx '    Unload();' "$SOURCE/examples/firma.c" > senza-unload.c
cmp -s senza-unload.c "$SOURCE/examples/firma.c" && fail "the example's Unload line was not found"
# shellcheck disable=SC2046
cc -o senza-unload senza-unload.c $(pkg-config --cflags --libs lumadex) || fail "the example without Unload does not build"
[ -n "${QT_QPA_PLATFORM:-}${DISPLAY:-}" ] || fail "the notice rows need a display or QT_QPA_PLATFORM"
notice_rows() {  # WHERE: the display the rows run on, for the messages
  local program
  for program in "$WORK/user/a.out" ./senza-unload; do
    rm -f contratto.txt.p7m
    run 0 "$program" contratto.txt chiave.p12
    grep -q '^Firmato: contratto.txt.p7m$' "$WORK/out" && [ -s contratto.txt.p7m ] ||
      fail "$1: $program with a notice shown: $(cat "$WORK/out")"
  done
  rm -f documento.p7m
  run 0 env PYTHONPATH="$PREFIX/lib/lumadex/python" /usr/bin/python3 firma.py
  [ -s documento.p7m ] || fail "$1: the Python example with a notice shown: $(cat "$WORK/out")"
}
notice_rows "${QT_QPA_PLATFORM:-$DISPLAY}"
if command -v Xvfb > /dev/null; then
  # The server writes the number of the display it took; a server that fails closes the pipe.
  mkfifo "$WORK/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3> "$WORK/display" > "$WORK/xvfb.log" 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2> /dev/null || true; rm -rf "$WORK"' EXIT
  display=
  read -r -t 30 display < "$WORK/display" || true
  if [ -n "$display" ]; then
    QT_QPA_PLATFORM=xcb DISPLAY=:$display notice_rows "an X server"
  else
    fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
  fi
  kill "$xvfb"
  wait "$xvfb" 2> /dev/null || true
fi
cd "$WORK/user"

engine_line
for program in ./a.out "$WORK/consumer/firma"; do
  rm -f contratto.txt.p7m
  run 0 "$program" contratto.txt chiave.p12
  grep -q '^Firmato: contratto.txt.p7m$' "$WORK/out" || fail "$program: $(cat "$WORK/out")"
  openssl cms -verify -binary -inform DER -in contratto.txt.p7m -CAfile "$PKI/ca.cert.pem" -out "$WORK/verified" \
    2> /dev/null && cmp -s contratto.txt "$WORK/verified" || fail "$program: openssl does not verify contratto.txt.p7m"
done

# A document that cannot be read is named as such, before the password is asked for.
run 1 ./a.out assente.txt chiave.p12
grep -q '^Impossibile leggere assente.txt: ' "$WORK/out" && ! grep -q 'Password\|PKCS#12' "$WORK/out" ||
  fail "a missing document: $(cat "$WORK/out")"

# The README's Python example, with the password on standard input, signs with the toolkit of
# this installation; what it signed is verified by openssl.
sed -n '/^```python$/,/^```$/{/^```/d;p}' "$SOURCE/README.md" > firma.py
printf 'open("documento.p7m", "wb").write(signed or b"")\nsys.exit(result)\n' >> firma.py
cp ConfigDb.cfg start.cfg
cp chiave.p12 firmatario.p12
run 0 env PYTHONPATH="$PREFIX/lib/lumadex/python" /usr/bin/python3 firma.py
openssl cms -verify -binary -inform DER -in documento.p7m -CAfile "$PKI/ca.cert.pem" -out "$WORK/verified" 2> /dev/null &&
  [ "$(cat "$WORK/verified")" = documento ] || fail "the Python example's signature does not verify"

# Started where its start.cfg is not, the example runs on the defaults and saves nothing: the
# engine's line saved above stays on for the service below.
mkdir "$WORK/altrove"
cp firma.py firmatario.p12 "$WORK/altrove/"
status=0
(cd "$WORK/altrove" && printf 'prova123\n' | env PYTHONPATH="$PREFIX/lib/lumadex/python" /usr/bin/python3 firma.py) \
  > "$WORK/out" 2>&1 || status=$?
[ "$status" -ne 0 ] && [ ! -s "$WORK/altrove/documento.p7m" ] ||
  fail "the Python example without start.cfg: status $status, $(cat "$WORK/out")"

# No password on standard input: refused before the library is started.
rm contratto.txt.p7m
status=0
./a.out contratto.txt chiave.p12 < /dev/null > "$WORK/out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'Nessuna password' "$WORK/out" && [ ! -e contratto.txt.p7m ] ||
  fail "without a password: status $status, $(cat "$WORK/out")"

# The run above saved the engine's line in the user's settings: the signing service, started by
# the bus with no configuration file, has the PKCS#12 engine on.
"$PREFIX/bin/KDLWrapperService" -RegServerPerUser || fail "KDLWrapperService -RegServerPerUser: status $?"
# shellcheck disable=SC2016
env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session -- bash -c '
  gdbus call --session --dest com.vantorel.Lumadex.QVWrapperService --object-path /com/vantorel/Lumadex/QVWrapperCom \
    --method com.vantorel.Lumadex.IQVWrapperCom.Logon P12_ENGINE "$1" prova123 "" > "$2"' logon "$PWD/chiave.p12" \
  "$WORK/answer" 2> "$WORK/bus.log" || fail "the service did not answer: $(cat "$WORK/bus.log")"
[ "$(cat "$WORK/answer")" = "(0,)" ] || fail "the service's Logon with the PKCS#12 engine answered $(cat "$WORK/answer")"

finish "installed tree: the README's C example builds, signs, and switches the engine on for the service"
