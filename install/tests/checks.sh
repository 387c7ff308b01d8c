# Sourced by the installation's test scripts: a scratch folder removed at exit ($WORK), and
# fail, which reports a failed check and lets the script go on to the others; the script ends
# with `finish`, whose status tells whether any check failed.
WORK=$(mktemp -d "/tmp/lumadex-$1.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || exit 1
  echo "$1"
}
