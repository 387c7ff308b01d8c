#!/usr/bin/env bash
# The main job: installs what building and running need, builds and stages the suite, registers
# the signing service for the user and starts KDL (with the document, when given) on the user's
# display. Without a display it says so and runs the headless example instead: it signs the
# document with the library, then opens and verifies the signed file, with settings of its own
# that it removes afterwards. Paths are taken from the caller's folder; the signed file is written
# beside the document.
set -euo pipefail

usage() {
  cat <<USAGE
Uso: $0 [documento [file.p12]]

Con uno schermo disponibile registra il servizio di firma per l'utente e avvia KDL, con il
documento nell'elenco quando è indicato. Senza schermo firma il documento e scrive il file
firmato accanto ad esso (documento.p7m), poi lo apre, lo verifica e stampa il rapporto di
verifica, con impostazioni proprie che toglie alla fine: quelle dell'utente restano come sono. Senza documento si firma documento-di-prova.txt nella cartella corrente (scritto se
manca). Con file.p12 firma con quella chiave, la cui password si legge dallo standard input;
senza, con una chiave di prova creata sul momento.
USAGE
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
esac
if [ $# -gt 2 ]; then usage >&2; exit 2; fi

# What can be wrong with the arguments is said now, not after the long steps below.
readable() {  # PATH MESSAGE
  if [ ! -f "$1" ] || [ ! -r "$1" ]; then
    echo "$2: $(realpath -m -- "$1")" >&2
    exit 1
  fi
}
if [ $# -ge 1 ]; then readable "$1" "Documento non trovato o non leggibile"; fi
if [ $# -eq 2 ]; then readable "$2" "File PKCS#12 non trovato o non leggibile"; fi
display=${DISPLAY:-}${WAYLAND_DISPLAY:-}
password=
if [ -z "$display" ] && [ $# -eq 2 ]; then
  # The example reads the password as its first line of input; it is read here, before the build,
  # and handed on the same way: never in an argument or the environment, where others can read it.
  if [ -t 0 ]; then
    IFS= read -r -s -p "Password del file PKCS#12: " password || true
    echo >&2
  else
    IFS= read -r password || true
  fi
  if [ -z "$password" ]; then
    echo "Nessuna password per il file PKCS#12: si legge dallo standard input (una riga)" >&2
    exit 1
  fi
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/install-packages.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "$display" ]; then
  cmake --build "$ROOT/build" -j"$(nproc)" --target KDL KDLWrapperService VtrResource VtrP12Engine
  "$ROOT/build/stage/KDLWrapperService" -RegServerPerUser
  if [ $# -ge 1 ]; then
    exec "$ROOT/build/stage/plugins/other/KDL" "$(realpath -m -- "$1")"
  fi
  exec "$ROOT/build/stage/plugins/other/KDL"
fi
echo "Nessuno schermo disponibile (DISPLAY o WAYLAND_DISPLAY): si esegue l'esempio senza finestre." >&2
cmake --build "$ROOT/build" -j"$(nproc)" --target SignAndVerify VtrP12Engine
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# The library saves the settings the example starts with into its settings tree: a tree of the
# run's own, removed at its end, so that the person's (~/.config/lumadex/registry) stays as it was.
settings=$(mktemp -d "${TMPDIR:-/tmp}/lumadex-esempio.XXXXXX")
trap 'rm -rf "$settings"' EXIT
export LUMADEX_REGISTRY_ROOT=$settings/registry
status=0
if [ $# -eq 2 ]; then
  "$ROOT/build/stage/examples/SignAndVerify" "$@" <<< "$password" || status=$?
else
  "$ROOT/build/stage/examples/SignAndVerify" "$@" || status=$?
fi
exit "$status"
