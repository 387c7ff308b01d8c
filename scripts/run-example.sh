#!/usr/bin/env bash
# The main job as far as it stands: installs what building and running need, builds the library,
# and signs a document with it, then opens and verifies the signed file. Paths are taken from the
# caller's folder; the signed file is written beside the document.
set -euo pipefail

usage() {
  cat <<USAGE
Uso: $0 [documento [file.p12]]

Firma il documento e scrive il file firmato accanto ad esso (documento.p7m), poi lo apre, lo
verifica e stampa il rapporto di verifica. Senza documento si firma documento-di-prova.txt nella
cartella corrente (scritto se manca). Con file.p12 firma quella chiave, la cui password si legge
dallo standard input; senza, una chiave di prova creata sul momento.
USAGE
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
esac
if [ $# -gt 2 ]; then usage >&2; exit 2; fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/install-packages.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$ROOT/build" -j"$(nproc)" --target SignAndVerify VtrP12Engine
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
exec "$ROOT/build/stage/examples/SignAndVerify" "$@"
