#!/usr/bin/env bash
# consumer-test.sh BUILD_DIR CONSUMER_DIR
#
# Installs the build into a new prefix and builds the consumer program against that installation
# alone, once with pkg-config and once with find_package; each build then signs a document with
# the signer of the test PKI in LUMADEX_TEST_PKI, and openssl verifies what it wrote.
set -euo pipefail
BUILD=$1
CONSUMER=$2
PKI=${LUMADEX_TEST_PKI:?the test PKI folder}

WORK=$(mktemp -d /tmp/lumadex-consumer.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix

cmake --install "$BUILD" --prefix "$PREFIX" > "$WORK/install.log"
for file in lib/lumadex/libVtrSecurityWrapper.so lib/lumadex/plugins/VtrP12Engine.so \
            lib/lumadex/plugins/VtrP11Engine.so lib/lumadex/plugins/other/VtrCoreLocRes.cfg \
            include/lumadex/VtrSecurityWrapper.h bin/CreateProtectedP12; do
  [ -e "$PREFIX/$file" ] || { echo "not installed: $file"; exit 1; }
done

# pkg-config, as C99 with every warning an error: the header stands alone and is plain C.
PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$WORK/SignFile-pc" "$CONSUMER/SignFile.c" $(pkg-config --cflags --libs lumadex)

cmake -S "$CONSUMER" -B "$WORK/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" > "$WORK/consumer.log"
cmake --build "$WORK/consumer" >> "$WORK/consumer.log"

printf 'Plugins\\Pkcs12Plugin\\enabled=1\r\n' > "$WORK/ConfigDb.cfg"
export XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data HOME=$WORK
for program in "$WORK/SignFile-pc" "$WORK/consumer/SignFile"; do
  document=$WORK/$(basename "$program").txt
  echo "signed by $program" > "$document"
  "$program" "$WORK/ConfigDb.cfg" "$document" "$PKI/signer.p12" prova123
  openssl cms -verify -binary -inform DER -in "$document.p7m" -CAfile "$PKI/ca.cert.pem" -out "$WORK/verified" 2> /dev/null
  cmp "$document" "$WORK/verified"
done
echo "installed tree: pkg-config and find_package consumers sign"
