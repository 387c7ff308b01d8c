#!/usr/bin/env bash
# program-help-test.sh STAGE_DIR SOURCE_DIR UPDPUBLISH
#
# Every program of the staged suite and every script of scripts/ answers --help (and -h) with its
# Italian usage and --version with the suite's version, status 0, without a session bus or a
# display, and without doing anything: no file appears in the user's folders, and the commands a
# script would go on to run (apt-get, cmake, ctest...) are stand-ins that would leave a mark. The
# example's script refuses arguments it cannot use in the same way, before any of those commands.
set -euo pipefail
STAGE=$1
SOURCE=$2
UPDPUBLISH=$3

# shellcheck source=install/tests/checks.sh
source "$(dirname "$0")/checks.sh" help

mkdir -p "$WORK/home" "$WORK/stand-ins"
for command in apt-get cmake ctest dpkg-query debconf-set-selections nproc; do
  printf '#!/bin/sh\necho "$0 $*" >> "%s/ran"\nexit 1\n' "$WORK" > "$WORK/stand-ins/$command"
  chmod +x "$WORK/stand-ins/$command"
done
clean=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
       HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" XDG_CONFIG_HOME="$WORK/home/config"
       XDG_RUNTIME_DIR="$WORK/home/run" LUMADEX_REGISTRY_ROOT="$WORK/home/registry"
       PATH="$WORK/stand-ins:/usr/bin:/bin")

# One row: what is run; the words its usage must name.
check() {
  local what=$1 usage=$2
  shift 2
  for switch in --help -h; do
    if ! out=$("${clean[@]}" "$@" "$switch" 2> "$WORK/err"); then
      fail "$what $switch: status $? $(cat "$WORK/err")"
      continue
    fi
    [[ "$out" == Uso:* ]] || fail "$what $switch: no usage: $out"
    [[ "$out" == *"$usage"* ]] || fail "$what $switch: usage without \"$usage\""
  done
}
check_version() {
  local what=$1
  shift
  out=$("${clean[@]}" "$@" --version 2>&1) || fail "$what --version: status $?"
  [[ "$out" == *"(Lumadex) "[0-9]* ]] || fail "$what --version: $out"
}

while read -r program usage; do
  check "$program" "$usage" "$STAGE/$program"
  check_version "$program" "$STAGE/$program"
done <<'ROWS'
KDLWrapperService -RegServerPerUser
Batchor -Embedding
Vedrix -RegServer
Elvaris -RegServer
plugins/other/KDL KDL [--] [file]
Updatra <INITFILE>
CreateProtectedP12 p12in;p12out;pwd
lumadex-shell --command=N
ROWS
# The publisher's tool, which the build leaves outside the installation.
check UpdPublish LISTA.upd "$UPDPUBLISH"
check_version UpdPublish "$UPDPUBLISH"
while read -r script usage; do
  check "$script" "$usage" bash "$SOURCE/scripts/$script"
done <<'ROWS'
build-and-test.sh CTest
run-example.sh documento
install-packages.sh --tests
sanitized-test.sh LUMADEX_SANITIZE_REPORTS
ROWS

# Arguments the headless example cannot use stop run-example.sh at once, before it installs or
# builds: status 1 and the example's own message. One row: document; key; standard input; message.
printf 'Documento.\n' > "$WORK/doc.txt"
printf 'not read by the script\n' > "$WORK/key.p12"
while IFS='|' read -r document key input message; do
  status=0
  printf '%b' "$input" | "${clean[@]}" bash "$SOURCE/scripts/run-example.sh" "$document" "$key" \
    > /dev/null 2> "$WORK/err" || status=$?
  [ "$status" -eq 1 ] || fail "run-example.sh $document $key: status $status, not 1"
  grep -q "$message" "$WORK/err" || fail "run-example.sh $document $key: no \"$message\": $(cat "$WORK/err")"
done <<ROWS
$WORK/absent.txt|$WORK/key.p12|segreta\n|Documento non trovato o non leggibile: $WORK/absent.txt
$WORK/doc.txt|$WORK/absent.p12|segreta\n|File PKCS#12 non trovato o non leggibile: $WORK/absent.p12
$WORK/doc.txt|$WORK/key.p12||Nessuna password per il file PKCS#12
$WORK/doc.txt|$WORK/key.p12|\n|Nessuna password per il file PKCS#12
ROWS

[ ! -e "$WORK/ran" ] || fail "a script went on to run: $(cat "$WORK/ran")"
leftovers=$(cd "$WORK/home" && find . -mindepth 1 | head -5)
[ -z "$leftovers" ] || fail "files made in the user's folders: $leftovers"

finish "every program and script answers --help and --version"
