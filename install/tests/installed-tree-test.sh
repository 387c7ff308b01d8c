#!/usr/bin/env bash
# installed-tree-test.sh BUILD_DIR SOURCE_DIR [NAUTILUS_HOST STUB_HELPER]
#
# First the prefixes that no installation can carry, refused before anything is made. Then the
# installation as a package makes it: `cmake --install` with DESTDIR, then the tree moved to
# another folder and the build folder out of reach. Checks that every program and runtime file of
# the staged tree is installed, that no installed text file or RUNPATH names the build, source or
# DESTDIR folder, that no staged or installed RUNPATH has an empty entry (the current folder), that
# the bus servers' activation files name the prefix, and that the moved tree
# still works: its programs' registration switches write activation files that start the moved
# programs, the file-manager helper runs, the Nautilus
# module (through a link, as it is installed beside Nautilus) starts the moved helper, and Python
# imports the moved toolkit module. Every folder and file the installation makes has the modes a
# package gives them, the umask narrowing only the folders, as CMake's own; what a registration
# switch makes is read by every user whatever the umask. Then the tree moved under folders whose
# names the bus's files must quote, where the README's steps bring every entry of the installation
# to the new place, and installations to such prefixes and to
# relative ones (one with ".", ".." and doubled slashes, from a folder removed afterwards): each
# file read by the program that reads it (dbus-daemon the activation files, GIO the KDL entry, the
# file managers their menus, Python the .pth file) starts or finds what is installed there, and
# for a new prefix also as another user.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
NAUTILUS_HOST=${3:-}
STUB_HELPER=${4:-}

# shellcheck source=install/tests/checks.sh
source "$(dirname "$0")/checks.sh" installed

# A prefix that no installation can carry is refused before anything is made: one that the files
# naming the programs cannot carry (not UTF-8, or holding a control character), and one with a
# backslash, at which CMake makes folders as at a slash. The installation fails, says why in
# Italian alone, and writes nothing, with DESTDIR or without: not at the prefix, not at the path
# with slashes, not under DESTDIR (all of them below $WORK, which holds nothing else yet).
for name in lumadex-$'\xe8' $'lumadex\nnuova' $'lumadex\tbis' $'lumadex\x7f' 'uno\due'; do
  for destdir in "" "$WORK/refused"; do
    shown="$(printf %q "$WORK/$name")${destdir:+ under DESTDIR}"
    if DESTDIR=$destdir cmake --install "$BUILD" --prefix "$WORK/$name" > "$WORK/refused.log" 2>&1; then
      fail "install to $shown not refused"
    fi
    said="Installazione rifiutata, nulla è stato installato: .* non può essere il prefisso di un'installazione: il prefisso "
    # CMake wraps the lines of its messages.
    tr -s '\n ' '  ' < "$WORK/refused.log" | LC_ALL=C grep -q "$said" \
      || fail "install to $shown: $(tr -s '\n ' '  ' < "$WORK/refused.log")"
    written=$(cd "$WORK" && find . -mindepth 1 ! -name refused.log | head -5 | tr '\n' ' ')
    [ -z "$written" ] || fail "install to $shown wrote: $written"
    find "$WORK" -mindepth 1 -maxdepth 1 ! -name refused.log -exec rm -rf {} +
  done
done

# The modes of what an installation made below root: each folder 0777 less the umask it ran with,
# as CMake makes folders, and each file 0644, or 0755 for a program or a shared object, as CMake
# installs files whatever the umask.
check_modes() {
  local root=$1 umask=$2 wrong
  wrong=$(find "$root" -type d ! -perm "$(printf %o $((0777 & ~8#$umask)))" -printf '%m %P/\n' \
          -o -type f ! -perm 644 ! -perm 755 -printf '%m %P\n' | head -5 | tr '\n' ' ')
  [ -z "$wrong" ] || fail "installed with umask $umask, modes a package would not have: $wrong"
}

# Packaged under a root of its own for the prefix /opt/lumadex, by a person whose umask keeps
# others out of the folders, then moved as a whole.
(umask 027 && DESTDIR=$WORK/root cmake --install "$BUILD" --prefix /opt/lumadex) > "$WORK/install.log"
check_modes "$WORK/root" 027
PREFIX=$WORK/moved
mv "$WORK/root/opt/lumadex" "$PREFIX"
rm -rf "$WORK/root"
INSTALLED=$PREFIX/lib/lumadex

# Every file of the staged tree is installed. The stage also holds the headless example (built for
# scripts/run-example.sh, not a program of the suite) and the interfaces (installed below share/).
staged=$(cd "$BUILD/stage" && find . \( -type f -o -type l \) ! -path './examples/*' ! -path './share/*' \
           ! -path './plugins/cache/*' ! -path './plugins/temp/*' | sort)
for file in $staged; do
  [ -e "$INSTALLED/$file" ] || fail "staged but not installed: lib/lumadex/${file#./}"
done
for file in $(cd "$BUILD/stage/share" && find . -type f | sort); do
  [ -e "$PREFIX/share/$file" ] || fail "staged but not installed: share/${file#./}"
done
for file in bin/KDLWrapperService bin/Updatra bin/Batchor bin/Vedrix bin/Elvaris bin/KDL bin/lumadex-shell \
            bin/CreateProtectedP12 lib/lumadex/Libreria.so share/applications/com.vantorel.Lumadex.KDL.desktop; do
  [ -e "$PREFIX/$file" ] || fail "not installed: $file"
done

# The run path of an ELF file, nothing for any other file. An empty entry in it (a leading,
# trailing or doubled ':') makes the loader look in the folder the program was started from.
run_path() {
  [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
  readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p'
}
has_empty_entry() { [[ -n "$1" && ( "$1" == :* || "$1" == *: || "$1" == *::* ) ]]; }
while IFS= read -r -d '' file; do
  paths=$(run_path "$file")
  ! has_empty_entry "$paths" || fail "staged ${file#"$BUILD"/}: RUNPATH with an empty entry [$paths]"
done < <(find "$BUILD/stage" -type f -print0)

# Nothing installed names the build or the source folder, nor the folder DESTDIR packaged it in:
# no text file, no RUNPATH; every RUNPATH is relative to the file's own place, and has no empty
# entry.
if grep -rIl -e "$BUILD" -e "$SOURCE" -e "$WORK/root" "$PREFIX" > "$WORK/named" 2>/dev/null; then
  fail "files naming the build, source or DESTDIR folder: $(tr '\n' ' ' < "$WORK/named")"
fi
while IFS= read -r -d '' file; do
  paths=$(run_path "$file")
  ! has_empty_entry "$paths" || fail "${file#"$PREFIX"/}: RUNPATH with an empty entry [$paths]"
  for path in ${paths//:/ }; do
    case "$path" in
      '$ORIGIN'|'$ORIGIN/'*) ;;
      *) fail "${file#"$PREFIX"/}: RUNPATH $path" ;;
    esac
  done
done < <(find "$PREFIX" -type f -print0)

# The moved programs, in a user's own folders, with no session bus and no display.
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/data XDG_CONFIG_HOME=$WORK/home/config
export LUMADEX_REGISTRY_ROOT=$WORK/home/registry
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$HOME"

out=$("$PREFIX/bin/lumadex-shell" --help) || fail "lumadex-shell --help: status $?"
[[ "$out" == Uso:* ]] || fail "lumadex-shell --help: $out"
out=$("$PREFIX/bin/lumadex-shell" --menu -- /d/a.p7m) || fail "lumadex-shell --menu: status $?"
[[ "$out" == *$'0\tDecrypt/Verify'* ]] || fail "lumadex-shell --menu: $out"

# Registration through the links in bin/, as a person types it: the activation files start the
# programs of the moved tree. The installation wrote the same files for its prefix, naming the
# programs where the package puts them (/opt/lumadex), not where DESTDIR built it.
exec_line() { sed -n 's/^Exec=//p' "$1" 2>/dev/null; }
services=$XDG_DATA_HOME/dbus-1/services
# The user's own settings, where the README has them written, stay through every switch.
settings=$XDG_DATA_HOME/AllUsers/$(id -un)ConfigDb.cfg
mkdir -p "$XDG_DATA_HOME/AllUsers"
for row in "KDLWrapperService -RegServerPerUser QVWrapperService" "Batchor -RegServerPerUser Batchor" \
           "Vedrix -RegServer Vedrix" "Elvaris -RegServer Elvaris" \
           "KDLWrapperService -UnregServerPerUser QVWrapperService" \
           "KDLWrapperService -RegServerPerUser QVWrapperService"; do
  read -r program switch name <<< "$row"
  installed=$PREFIX/share/dbus-1/services/com.vantorel.Lumadex.$name.service
  [ -f "$installed" ] || fail "not installed: share/dbus-1/services/com.vantorel.Lumadex.$name.service"
  printf 'Plugins\\Pkcs12Plugin\\enabled=1\r\n' > "$settings"
  "$PREFIX/bin/$program" "$switch" || fail "$program $switch: status $?"
  [ -f "$settings" ] || fail "$program $switch deleted the user's $settings"
  registered=$services/com.vantorel.Lumadex.$name.service
  if [ "$switch" = -UnregServerPerUser ]; then
    [ ! -e "$registered" ] || fail "$program $switch left $registered"
    continue
  fi
  line=$(exec_line "$registered")
  [[ "$line" == "\"$INSTALLED/$program\""* ]] || fail "$program $switch: Exec=$line"
  [ -f "$installed" ] && [ "$(sed "s|\"/opt/lumadex/|\"$PREFIX/|" "$installed")" = "$(cat "$registered")" ] \
    || fail "the installed activation file of $program differs from its switch's: $(cat "$installed" 2>/dev/null)"
done
printf 'Plugins\\Pkcs12Plugin\\enabled=1\r\n' > "$settings"
"$PREFIX/bin/KDLWrapperService" -RegServer || fail "KDLWrapperService -RegServer: status $?"
[ -f "$settings" ] || fail "KDLWrapperService -RegServer deleted the user's $settings"
rm "$settings"
line=$(exec_line "$PREFIX/share/dbus-1/services/com.vantorel.Lumadex.QVWrapperService.service")
[ "$line" = "\"$INSTALLED/KDLWrapperService\"" ] || fail "KDLWrapperService -RegServer: Exec=$line"
# Registered again, by one whose umask keeps others out, where the prefix has no activation folder
# yet and for a user who has none: the folders made and the files written are read by every
# user's bus, as those of the installation, and so is a file written again over one that was not.
mv "$PREFIX/share/dbus-1" "$WORK/dbus-1.installed"
for row in "KDLWrapperService -RegServer $PREFIX/share" "Batchor -RegServerPerUser $WORK/home/new-data" \
           "Vedrix -RegServer $WORK/home/new-data" "KDLWrapperService -RegServer $PREFIX/share"; do
  read -r program switch share <<< "$row"
  file=$share/dbus-1/services/com.vantorel.Lumadex.${program/KDLWrapperService/QVWrapperService}.service
  (umask 077 && XDG_DATA_HOME=$WORK/home/new-data "$PREFIX/bin/$program" "$switch") \
    || fail "$program $switch under umask 077: status $?"
  modes=$(stat -c '%a' "$share/dbus-1" "$share/dbus-1/services" "$file" | tr '\n' ' ')
  [ "$modes" = "755 755 644 " ] || fail "$program $switch under umask 077 made its folders and file with modes $modes"
  chmod 600 "$file"
done
rm -rf "$PREFIX/share/dbus-1" "$WORK/home/new-data" && mv "$WORK/dbus-1.installed" "$PREFIX/share/dbus-1"

# An -Unreg… switch that cannot remove its file (its folder 0555, as for a plain user on root's
# prefix) names the file and why, ends with 1, and the file stays; once it can, it removes it, and
# a file that is not there is no failure. Root passes over a folder's modes: run by root, the
# switch runs without the capabilities that let it. Each is registered again afterwards.
as_owner_only() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --bounding-set=-dac_override,-dac_read_search,-fowner "$@"
  else
    "$@"
  fi
}
for row in "KDLWrapperService -UnregServer $PREFIX/share QVWrapperService -RegServer" \
           "KDLWrapperService -UnregServerPerUser $XDG_DATA_HOME QVWrapperService -RegServerPerUser" \
           "Batchor -UnregServer $PREFIX/share Batchor -RegServer" \
           "Batchor -UnregServerPerUser $XDG_DATA_HOME Batchor -RegServerPerUser" \
           "Vedrix -UnregServer $XDG_DATA_HOME Vedrix -RegServer" "Elvaris -UnregServer $XDG_DATA_HOME Elvaris -RegServer"; do
  read -r program switch share name again <<< "$row"
  file=$share/dbus-1/services/com.vantorel.Lumadex.$name.service
  "$PREFIX/bin/$program" "$again" || fail "$program $again: status $?"
  chmod 555 "$share/dbus-1/services"
  status=0
  as_owner_only "$PREFIX/bin/$program" "$switch" 2> "$WORK/err" || status=$?
  chmod 755 "$share/dbus-1/services"
  [ "$status" = 1 ] && [ "$(cat "$WORK/err")" = "$program: impossibile togliere $file: permesso negato" ] \
    || fail "$program $switch in a folder it cannot change: status $status, $(cat "$WORK/err")"
  [ -f "$file" ] || fail "$program $switch in a folder it cannot change: $file is gone"
  for run in "the file there" "nothing there"; do
    "$PREFIX/bin/$program" "$switch" 2> "$WORK/err" && [ ! -s "$WORK/err" ] && [ ! -e "$file" ] \
      || fail "$program $switch with $run: $(cat "$WORK/err")"
  done
  "$PREFIX/bin/$program" "$again" || fail "$program $again: status $?"
done

# What stands at the name of an entry the service's -RegServer brings and is not a regular file
# stays as it is: a link (never followed: it and the file it points to stay as they were), a FIFO,
# a folder. The switch names the entry it did not bring, and why, and ends with 1.
for entry in "$PREFIX/share/applications/com.vantorel.Lumadex.KDL.desktop" \
             "$(find "$PREFIX/share/kio/servicemenus" -name 'lumadex-shell*.desktop' | sort | head -1)" \
             "$(find "$PREFIX/share/nemo/actions" -name '*.nemo_action' | sort | head -1)" \
             "$(find "$PREFIX" -name lumadex.pth)"; do
  [ -f "$entry" ] || { fail "not installed: ${entry:-an entry}"; continue; }
  mv "$entry" "$WORK/entry"
  cp "$WORK/entry" "$WORK/entry.before"
  for kind in link FIFO folder; do
    case $kind in
      link) ln -s "$WORK/entry" "$entry" ;;
      FIFO) mkfifo "$entry" ;;
      folder) mkdir "$entry" ;;
    esac
    status=0
    "$PREFIX/bin/KDLWrapperService" -RegServer 2> "$WORK/err" || status=$?
    [ "$status" = 1 ] && [ "$(cat "$WORK/err")" = "KDLWrapperService: impossibile leggere $entry: non è un file ordinario" ] \
      || fail "KDLWrapperService -RegServer with a $kind at $entry: status $status, $(cat "$WORK/err")"
    case $kind in
      link) [ "$(readlink "$entry")" = "$WORK/entry" ] && cmp -s "$WORK/entry" "$WORK/entry.before" ;;
      FIFO) [ -p "$entry" ] ;;
      folder) [ -d "$entry" ] && [ ! -L "$entry" ] ;;
    esac || fail "KDLWrapperService -RegServer changed the $kind at $entry"
    rm -rf "$entry"
  done
  mv "$WORK/entry" "$entry"
done
"$PREFIX/bin/KDLWrapperService" -RegServer 2> "$WORK/err" && [ ! -s "$WORK/err" ] \
  || fail "KDLWrapperService -RegServer with every entry back: $(cat "$WORK/err")"

# The moved servers start: their libraries and the resource library are found in the moved tree,
# and only the missing session bus stops them.
for program in KDLWrapperService Batchor Vedrix Elvaris; do
  if DBUS_SESSION_BUS_ADDRESS=unix:path=$WORK/no-bus "$PREFIX/bin/$program" > /dev/null 2> "$WORK/err"; then
    fail "$program started without a bus"
  fi
  grep -q "bus di sessione non disponibile" "$WORK/err" || fail "$program from the moved tree: $(cat "$WORK/err")"
done

# The moved toolkit module, found through the moved .pth file.
pth=$(find "$PREFIX" -name lumadex.pth)
module=$(env -u PYTHONPATH /usr/bin/python3 -c \
  'import site, sys; site.addsitedir(sys.argv[1]); import QVKDLToolkit; print(QVKDLToolkit.__file__)' \
  "$(dirname "$pth")") || fail "the moved toolkit module does not import"
[[ "$module" == "$INSTALLED/python/"* ]] || fail "toolkit module imported from $module"

# The Nautilus module, linked from another folder as from Nautilus's own, starts the helper of the
# moved tree (here a stand-in that writes down its arguments).
if [ -n "$NAUTILUS_HOST" ]; then
  installed_module=$(find "$PREFIX" -name lumadex-nautilus.so)
  [ -n "$installed_module" ] || fail "the Nautilus module is not installed"
  mkdir -p "$WORK/extensions"
  ln -s "$installed_module" "$WORK/extensions/lumadex-nautilus.so"
  mv "$INSTALLED/lumadex-shell" "$WORK/lumadex-shell.real"
  cp "$STUB_HELPER" "$INSTALLED/lumadex-shell"
  "$NAUTILUS_HOST" "$WORK/extensions/lumadex-nautilus.so" "$WORK/helper-argv.txt" \
    || fail "the linked Nautilus module did not start the moved helper"
  mv "$WORK/lumadex-shell.real" "$INSTALLED/lumadex-shell"
fi

# What reads each entry of an installation starts or finds what is installed there: a private
# dbus-daemon over its folder of activation files lists the servers and starts each (see
# activatable.py), Python imports the toolkit module through the .pth file copied to another site
# folder as the README says, GIO starts the program of the KDL desktop entry with the chosen file,
# and the Dolphin service menus and Nemo actions, read and split as each file manager does, start
# the installed helper with their commands (exec-lines.py). Under a prefix that GIO and Nemo cannot
# start a program from (a '%' in its path) the KDL entry and the Nemo actions are left to the
# caller: the installation makes none there, and a move there leaves them as they stood.
SERVERS="com.vantorel.Lumadex.QVWrapperService com.vantorel.Lumadex.Batchor com.vantorel.Lumadex.Vedrix
         com.vantorel.Lumadex.Elvaris"
activatable() { env -u PYTHONPATH /usr/bin/python3 "$(dirname "$0")/activatable.py" "$@" 2>&1; }
cat > "$WORK/exec-lines.py" <<'EOF'
import glob, os, re, subprocess, sys
from gi.repository import GLib

prefix, document, expected, readers = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split(",")
helper = os.path.join(prefix, "lib", "lumadex", "lumadex-shell")
problems = []


def desktop_argv(exec_line, files):
    """A desktop entry's rule: field codes expanded (%F the files, each shell-quoted; %% a
    percent), then the line split as a shell splits it."""
    codes = {"F": " ".join(GLib.shell_quote(f) for f in files), "f": GLib.shell_quote(files[0]), "%": "%"}
    return GLib.shell_parse_argv(re.sub(r"%(.)", lambda m: codes.get(m.group(1), ""), exec_line))[1]


def nemo_argv(exec_line, files):
    """Nemo's: its first % is the place of the files, each in double quotes (Quote=double), then
    the line split by g_shell_parse_argv."""
    at = exec_line.index("%")
    assert exec_line[at:at + 2] == "%F", exec_line
    chosen = " ".join('"' + f.replace('"', '\\"') + '"' for f in files)
    return GLib.shell_parse_argv(exec_line[:at] + chosen + exec_line[at + 2:])[1]


def check(source, argv, program, arguments):
    if argv[0] != program or argv[1:] != arguments or \
            (program == helper and not re.fullmatch("--command=[0-8]", argv[1])):
        problems.append(f"{source}: {argv}")
        return
    probe = [program, "--menu", "--", document] if program == helper else [program, "--version"]
    done = subprocess.run(probe, capture_output=True, text=True)
    command = arguments[0][len("--command="):] if program == helper else None
    if done.returncode != 0 or (command and f"\n{command}\t" not in "\n" + done.stdout):
        problems.append(f"{source}: {probe} gave {done.returncode}: {done.stdout}{done.stderr}")


def groups(path, prefix_of_group):
    keys = GLib.KeyFile()
    keys.load_from_file(path, GLib.KeyFileFlags.NONE)
    return [(g, keys.get_string(g, "Exec")) for g in keys.get_groups()[0] if g.startswith(prefix_of_group)]


found = 0
for path in sorted(glob.glob(os.path.join(prefix, "share", "kio", "servicemenus", "*.desktop"))):
    for group, line in groups(path, "Desktop Action "):
        found += 1
        argv = desktop_argv(line, [document])
        check(f"{os.path.basename(path)} [{group}]", argv, helper, argv[1:2] + ["--", document])
for path in sorted(glob.glob(os.path.join(prefix, "share", "nemo", "actions", "*.nemo_action"))
                   if "nemo" in readers else []):
    for group, line in groups(path, "Nemo Action"):
        found += 1
        argv = nemo_argv(line, [document])
        check(os.path.basename(path), argv, helper, argv[1:2] + ["--", document])
if found != expected:
    problems.append(f"{found} service menu actions and Nemo actions, not {expected}")
print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
every_entry_starts() {
  local prefix=$1 out module entry kdl actions=18 readers=dolphin,nemo
  # shellcheck disable=SC2086
  out=$(activatable "$prefix/share/dbus-1/services" $SERVERS) || fail "activation files under $prefix: $out"
  rm -rf "$WORK/site" && mkdir "$WORK/site" && cp "$(find "$prefix" -name lumadex.pth)" "$WORK/site/"
  module=$(env -u PYTHONPATH /usr/bin/python3 -c \
    'import site, sys; site.addsitedir(sys.argv[1]); import QVKDLToolkit; print(QVKDLToolkit.__file__)' \
    "$WORK/site" 2>&1) || fail "the .pth file under $prefix, copied: $module"
  [[ "$module" == "$prefix/lib/lumadex/python/"* ]] || fail "the .pth file under $prefix: $module"
  entry=$prefix/share/applications/com.vantorel.Lumadex.KDL.desktop
  if [[ "$prefix" == *%* ]]; then
    actions=9 readers=dolphin
  else
    kdl=$prefix/lib/lumadex/plugins/other/KDL
    "$kdl" --version > /dev/null || fail "$kdl --version: status $?"
    # In its place, a program that writes down how it was started.
    mv "$kdl" "$WORK/KDL.real"
    cat > "$kdl" <<'STAND_IN'
#!/bin/sh
printf '%s\n' "$0" "$@" > "$LUMADEX_STARTED.new" && mv "$LUMADEX_STARTED.new" "$LUMADEX_STARTED"
STAND_IN
    chmod 755 "$kdl"
    rm -f "$WORK/started"
    LUMADEX_STARTED=$WORK/started gio launch "$entry" "$WORK/doc.txt.p7m" > "$WORK/gio.log" 2>&1 \
      || fail "gio launch of the KDL entry under $prefix: $(cat "$WORK/gio.log")"
    # gio launch returns once the program is started, not once it is done.
    for _ in $(seq 400); do [ -e "$WORK/started" ] && break; sleep 0.05; done
    [ "$(cat "$WORK/started" 2>/dev/null)" = "$kdl"$'\n'"$WORK/doc.txt.p7m" ] \
      || fail "GIO started the KDL entry under $prefix as: $(cat "$WORK/started" 2>/dev/null)"
    mv "$WORK/KDL.real" "$kdl"
  fi
  out=$(env -u PYTHONPATH /usr/bin/python3 "$WORK/exec-lines.py" "$prefix" "$WORK/doc.txt.p7m" $actions $readers 2>&1) \
    || fail "the file managers' Exec= lines under $prefix: $out"
}

# The moved tree moved again under folders whose names hold what the file format of the bus and its
# shell-like splitting of Exec= take specially: a quote, a dollar, backquotes, a backslash, a
# percent. After the README's steps (the four servers registered for the prefix, which brings the
# installation's other entries along, and for the user), every entry names the new place: the
# user's activation files and each entry of the prefix start what they name there. Under the
# folder with a percent, which GIO and Nemo cannot start a program from, the KDL entry and the Nemo
# actions stay as they stood, and the service names each, says why and ends with 1; moved once
# more, to a folder without one, the same steps bring them there as every other entry.
kept_entries() {
  (cd "$1/share" && for file in applications/com.vantorel.Lumadex.KDL.desktop nemo/actions/*.nemo_action; do
     printf '%s\n' "$file" && cat "$file"
   done)
}
for folder in 'a\b c' "l'uno \"e\" \$HOME \`altro\` 50%" 'di nuovo'; do
  [[ "$folder" != *%* ]] || kept=$(kept_entries "$PREFIX")
  mkdir -p "$WORK/$folder"
  mv "$PREFIX" "$WORK/$folder/lumadex"
  PREFIX=$WORK/$folder/lumadex
  rm -rf "$services"
  for row in "KDLWrapperService -RegServer" "Batchor -RegServer" "Vedrix -RegServer" "Elvaris -RegServer" \
             "KDLWrapperService -RegServerPerUser" "Batchor -RegServerPerUser"; do
    read -r program switch <<< "$row"
    status=0
    "$PREFIX/bin/$program" "$switch" 2> "$WORK/err" || status=$?
    if [ "$program $switch" = "KDLWrapperService -RegServer" ] && [[ "$folder" == *%* ]]; then
      said="non portata al nuovo posto, resta com'era"
      cannot="non può avviare un programma il cui percorso contiene '%'"
      expected="$program: la voce del desktop di KDL ($PREFIX/share/applications/com.vantorel.Lumadex.KDL.desktop) $said:"
      expected+=" GIO $cannot ($PREFIX/lib/lumadex/plugins/other/KDL)"
      while IFS= read -r action; do
        expected+=$'\n'"$program: l'azione di Nemo ($action) $said: Nemo $cannot ($PREFIX/lib/lumadex/lumadex-shell)"
      done < <(find "$PREFIX/share/nemo/actions" -name '*.nemo_action' | LC_ALL=C sort)
      [ "$status" = 1 ] && [ "$(cat "$WORK/err")" = "$expected" ] \
        || fail "$program $switch under $folder: status $status, $(cat "$WORK/err")"
      [ "$(kept_entries "$PREFIX")" = "$kept" ] \
        || fail "$program $switch under $folder changed the KDL entry or the Nemo actions: $(kept_entries "$PREFIX")"
    elif [ "$status" != 0 ] || [ -s "$WORK/err" ]; then
      fail "$program $switch under $folder: status $status, $(cat "$WORK/err")"
    fi
  done
  # shellcheck disable=SC2086
  out=$(activatable "$services" $SERVERS) || fail "registered for the user under $folder: $out"
  every_entry_starts "$PREFIX"
done

# Installed to a folder whose name holds a space, quotes, a dollar and backquotes, to one with a
# percent (a backslash CMake's own installation takes for a separator), to the relative prefix
# rel/lx from a folder of its own, and to ../t1/./lnk/..//z from the folder t1, where lnk is a link
# to deep/a/b, removed once the installation is done. Each is named by its absolute path, with no
# "." or ".." step, wherever the installation names it, since the bus, GIO and Python read the
# files from other folders (this script's): rel/lx below its folder, and deep/a/z, where the
# ".." after the link leads and where CMake copies the tree. The bus starts every server from the
# activation files installed there, GIO starts the program of the KDL desktop entry with the
# chosen file, and the .pth file, copied to another site folder as the README says, imports the
# installed toolkit module; a prefix the entry cannot name has none, and the installation says
# so. The last prefix is new down to deep/a: another user (nobody) reads every file and lists
# every folder of it, and the bus of that user starts every server.
QUOTED_PREFIX="$WORK/Miei Programmi/l'uno \"e\" \$HOME \`altro\`"
PERCENT_PREFIX="$WORK/Miei Programmi/50% pieno"
RELATIVE_PREFIX=$WORK/installato-da-qui/rel/lx
DOTTED_PREFIX=$WORK/deep/a/z
# In the sanitizer build, nobody's processes cannot write their reports into this test's folder
# of reports: they write them into a folder of nobody's, copied into this test's afterwards.
as_nobody() {
  local status=0 own=$WORK/nobody-reports
  install -d -m 700 -o 65534 -g 65534 "$own"
  ASAN_OPTIONS=$(sed "s|log_path=[^:]*|log_path=$own/report|" <<< "${ASAN_OPTIONS:-}") \
  UBSAN_OPTIONS=$(sed "s|log_path=[^:]*|log_path=$own/report|" <<< "${UBSAN_OPTIONS:-}") \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@" || status=$?
  if [[ "${ASAN_OPTIONS:-}" =~ log_path=([^:]*)/ ]]; then
    find "$own" -type f -exec cp -- {} "${BASH_REMATCH[1]}/" \;
  fi
  return $status
}
for prefix in "$QUOTED_PREFIX" "$PERCENT_PREFIX" "$RELATIVE_PREFIX" "$DOTTED_PREFIX"; do
  given=$prefix from=.
  if [ "$prefix" = "$RELATIVE_PREFIX" ]; then
    given=rel/lx from=$WORK/installato-da-qui
    mkdir -p "$from"
  elif [ "$prefix" = "$DOTTED_PREFIX" ]; then
    given=../t1/./lnk/..//z from=$WORK/t1
    (umask 022 && mkdir -p "$from" "$WORK/deep/a/b")
    ln -s "$WORK/deep/a/b" "$from/lnk"
  fi
  (cd "$from" && umask 022 && cmake --install "$BUILD" --prefix "$given") > "$WORK/install-quoted.log" 2>&1 \
    || fail "install to $given from $from: $(tail -3 "$WORK/install-quoted.log")"
  if [ "$prefix" = "$DOTTED_PREFIX" ]; then
    rm -rf "$from"
    named=$(grep -rIlF "$from" "$prefix" | head -3 | tr '\n' ' ' || true)
    [ -z "$named" ] || fail "installed to $given from $from, files naming that folder: $named"
    check_modes "$WORK/deep" 022
    if [ "$(id -u)" = 0 ]; then
      chmod 755 "$WORK"
      # Only what cannot be read or listed is said.
      out=$(as_nobody sh -c 'find "$1" -type d -exec ls -- {} + > /dev/null; find "$1" -type f -exec cat -- {} + > /dev/null' \
              sh "$prefix" 2>&1 || true)
      [ -z "$out" ] || fail "another user cannot read the installation under $prefix: $(echo "$out" | head -5)"
      install -d -m 700 -o 65534 -g 65534 "$WORK/nobody" "$WORK/nobody/run"
      # shellcheck disable=SC2086
      out=$(as_nobody env -u PYTHONPATH HOME="$WORK/nobody" TMPDIR="$WORK/nobody" XDG_RUNTIME_DIR="$WORK/nobody/run" \
              XDG_DATA_HOME="$WORK/nobody/data" XDG_CONFIG_HOME="$WORK/nobody/config" \
              LUMADEX_REGISTRY_ROOT="$WORK/nobody/registry" /usr/bin/python3 \
              "$(dirname "$0")/activatable.py" "$prefix/share/dbus-1/services" $SERVERS 2>&1) \
        || fail "another user's bus under $prefix: $out"
      # That user's own registration of a viewer leaves the installation's files as they are.
      out=$(as_nobody env HOME="$WORK/nobody" XDG_RUNTIME_DIR="$WORK/nobody/run" XDG_DATA_HOME="$WORK/nobody/data" \
              XDG_CONFIG_HOME="$WORK/nobody/config" LUMADEX_REGISTRY_ROOT="$WORK/nobody/registry" \
              "$prefix/bin/Vedrix" -RegServer 2>&1) || fail "another user's Vedrix -RegServer under $prefix: $out"
      chmod 700 "$WORK"
    fi
  fi
  if [ "$prefix" = "$PERCENT_PREFIX" ]; then
    tr -s '\n ' '  ' < "$WORK/install-quoted.log" | grep -q "Installazione senza la voce del desktop di KDL: GIO non" \
      || fail "no KDL desktop entry under $prefix, and no word of it: $(cat "$WORK/install-quoted.log")"
    [ ! -e "$prefix/share/applications/com.vantorel.Lumadex.KDL.desktop" ] \
      || fail "a KDL desktop entry under $prefix, which GIO cannot start"
    [ -z "$(find "$prefix/share" -name '*.nemo_action')" ] || fail "Nemo actions under $prefix, which Nemo cannot start"
  fi
  every_entry_starts "$prefix"
done

finish "installed tree: complete, relocatable, its programs registered from the moved folder"
