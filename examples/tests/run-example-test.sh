#!/usr/bin/env bash
# run-example-test.sh SOURCE_DIR BUILD_DIR
#
# scripts/run-example.sh without a display, as a person runs it from a clone: the example signs
# and verifies with settings of the run's own, which go at its end, and the person's settings
# stay as they were, whether there were some or none. The script runs from a copy of the clone
# whose build folder is this build's, with stand-ins for the steps that install and build.
set -euo pipefail
SOURCE=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)

WORK=$(mktemp -d /tmp/lumadex-run-example.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

mkdir -p "$WORK/clone/scripts" "$WORK/stand-ins" "$WORK/tmp" "$WORK/home" "$WORK/caller"
cp "$SOURCE/scripts/run-example.sh" "$WORK/clone/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$WORK/clone/scripts/install-packages.sh"
ln -s "$BUILD" "$WORK/clone/build"
printf '#!/bin/sh\nexit 0\n' > "$WORK/stand-ins/cmake"
chmod +x "$WORK/stand-ins/cmake"
registry=$WORK/home/.config/lumadex/registry
# The settings tree as the listing of its entries and their contents.
settings() { [ ! -e "$registry" ] || (cd "$registry" && find . -printf '%y %m %p\n' -type f -exec sha256sum {} + | sort); }

run() {
  cd "$WORK/caller"
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u LUMADEX_REGISTRY_ROOT \
    HOME="$WORK/home" TMPDIR="$WORK/tmp" PATH="$WORK/stand-ins:$PATH" \
    bash "$WORK/clone/scripts/run-example.sh" > "$WORK/out" 2>&1 || fail "run-example.sh: status $?: $(cat "$WORK/out")"
  grep -q '<SIGNER' "$WORK/out" || fail "no verification report: $(cat "$WORK/out")"
  [ -s documento-di-prova.txt.p7m ] || fail "no documento-di-prova.txt.p7m"
  left=$(ls -A "$WORK/tmp")
  [ -z "$left" ] || fail "left in the temporary folder: $left"
}

# A person without settings has none afterwards.
run
[ ! -e "$registry" ] || fail "settings written into the person's $registry: $(settings)"

# A person's own settings (here a time-stamp server and the engine switched on) stay as they were.
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
mkdir -p "$registry/HKLM/software/vantorel/lumadex/plugins/tssplugin"
printf '1 %s %s\n4 %s 01000000\n' "$(hex 'host name')" "$(hex 'tsa.example.org:318')" "$(hex enabled)" \
  > "$registry/HKLM/software/vantorel/lumadex/plugins/tssplugin/values"
before=$(settings)
run
[ "$(settings)" = "$before" ] || fail "the person's settings changed: $(settings)"
echo "run-example.sh: the example's settings kept apart"
