# update_test.sh SERVER WINE_RUN TEST_EXE STAND_IN_EXE SIGNING_KEY, run by tests/support/with_test_ca.sh
# with VORLA_TEST_CA_IN_BUNDLE=0 (Wine trusts the CA through its own certificate store, not through
# the host's bundle). Starts the demo release server (a Linux program) with manifests and packages
# signed by minisign, then runs the Wine test twice: without the CA trusted, then with it.
set -euo pipefail
server=$1 wine_run=$2 test_exe=$3 stand_in=$4 signing_key=$5
root=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

coproc SERVER { exec "$server" --cert "$VORLA_TEST_TLS_CERT" --key "$VORLA_TEST_TLS_KEY" --root "$root"; }
server_pid=$SERVER_PID
read -r line <&"${SERVER[0]}"
base=${line#listening on }
[ "$base" != "$line" ] || { echo "update_test: the release server said: $line" >&2; exit 1; }
# By name: Wine's crypt32 (8.0) matches a server name against DNS names only, not the certificate's
# IP address entry, which Windows accepts. The name resolves to the 127.0.0.1 the server listens on.
base=${base/127.0.0.1/localhost}

cd "$root"
sign() { minisign -S -s "$signing_key" -m "$1" -x "$2" -t "timestamp:1765000000	file:$1" "${@:3}" >/dev/null; }
cp "$stand_in" package.exe
cp "$stand_in" setup.exe
printf 'Read me\n' >notes.txt
zip -q -X package.zip notes.txt setup.exe
printf '\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 an MSI database stand-in' >package.msi
sign package.exe package.exe.minisig
sign package.exe package.exe.legacy.minisig -l
sign notes.txt wrong.minisig
sign package.zip package.zip.minisig
sign package.msi package.msi.minisig
# An older release's package, validly signed for its own version, offered as 0.2.0.
minisign -S -s "$signing_key" -m package.exe -x package.exe.old.minisig -t "timestamp:1760000000 version:0.1.0" >/dev/null
manifest() {  # manifest NAME PACKAGE SIGNATURE_FILE
  printf '{"version":"0.2.0","notes":"Windows test release","pub_date":"2026-12-01T10:00:00Z",%s}\n' \
    "\"platforms\":{\"windows-x86_64\":{\"url\":\"$base/$2\",\"signature\":\"$(base64 -w0 "$3")\"}}" >"$1"
}
manifest nsis.json package.exe package.exe.minisig
manifest legacy.json package.exe package.exe.legacy.minisig
manifest wrong.json package.exe wrong.minisig
manifest zip.json package.zip package.zip.minisig
manifest msi.json package.msi package.msi.minisig
manifest rollback.json package.exe package.exe.old.minisig
cd - >/dev/null

export VORLA_TEST_SERVER=$base VORLA_TEST_CA="Z:${VORLA_TEST_CA//\//\\}"
VORLA_TEST_TRUST_CA=0 "$wine_run" "$test_exe" --gtest_filter='WinHttpUntrusted.*'
"$wine_run" "$test_exe" --gtest_filter='-WinHttpUntrusted.*'
