#!/usr/bin/env bash
# run-http-tests.sh TEST_EXE TRUST_EXE [ARGS...]: runs a test program of the
# self-update (WinHTTP and BCrypt, or the update window) under Wine against a
# local nginx. The test authority is trusted in the Wine prefix
# only for the run.
set -euo pipefail
test_exe=$1
trust_exe=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/wine-env.sh
. "$here/../../../scripts/wine-env.sh"
# shellcheck source=update-server.sh
. "$here/update-server.sh"
# shellcheck source=publish-tree.sh
. "$here/publish-tree.sh"
keys=${VELKORA_TEST_KEY_DIR:?"set it to the build folder's update-test-keys"}

work=$(mktemp -d)
tree=$work/tree
trusted=0
cleanup() {
  if [ "$trusted" = 1 ]; then
    wine "$trust_exe" remove "$(winepath -w "$work/ca.pem")" >/dev/null 2>&1 || true
  fi
  velkora_update_server_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$tree/1.0.1"
printf '1.0.1' >"$tree/version.txt"
printf 'd41d8cd98f00b204e9800998ecf8427e|0|empty.txt\r\n' >"$tree/1.0.1/update.txt"
: >"$tree/1.0.1/empty.txt"
# 10000 bytes of a known pattern, and a body just over the in-memory limit.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(10000)))' \
  >"$tree/1.0.1/data.bin"
head -c $((1024 * 1024 + 1)) /dev/zero >"$tree/big.bin"
head -c $((1024 * 1024)) /dev/zero >"$tree/limit.bin"
# Signed as every release is, with the build's first test key.
velkora_sign_tree 1.0.1 "$tree" "$keys/key-1.pem"

velkora_update_server_start "$work/server" "$tree"
# A PAC file that sends every address through the proxy.
printf 'function FindProxyForURL(url, host) { return "PROXY %s"; }\n' "$UPDATE_PROXY" \
  >"$tree/proxy.pac"
wine "$trust_exe" add "$(winepath -w "$work/server/ca.pem")"
trusted=1
cp "$work/server/ca.pem" "$work/ca.pem"

export VELKORA_TEST_DATA_MD5 VELKORA_TEST_DATA_SHA256 VELKORA_TEST_UPDATE_KEYS
VELKORA_TEST_DATA_MD5=$(md5sum "$tree/1.0.1/data.bin" | cut -d' ' -f1)
VELKORA_TEST_DATA_SHA256=$(sha256sum "$tree/1.0.1/data.bin" | cut -d' ' -f1)
# Both public halves, one after the other, as the build embeds them.
VELKORA_TEST_UPDATE_KEYS=$(grep -v '^#' "$keys/public-keys.txt" | tr -d '\n')
# The first key's private half as X, Y and d in hex, for a test that signs
# releases it publishes itself. openssl's SEC1 form of a P-256 key holds d
# from byte 7 and ends with the point 04 X Y.
export VELKORA_TEST_SIGNING_KEY
der=$(openssl ec -in "$keys/key-1.pem" -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \n')
[ "${#der}" = 242 ] || { echo "key-1.pem is not a P-256 key in openssl's SEC1 form" >&2; exit 1; }
VELKORA_TEST_SIGNING_KEY=${der: -128}${der:14:64}
export VELKORA_TEST_SCRATCH VELKORA_TEST_TREE
VELKORA_TEST_SCRATCH=$(winepath -w "$work")
VELKORA_TEST_TREE=$(winepath -w "$tree")
wine "$test_exe" "${@:3}"
