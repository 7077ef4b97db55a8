#!/usr/bin/env bash
# with_test_ca.sh COMMAND...: makes a throw-away CA and a certificate for 127.0.0.1, then runs
# COMMAND in a private mount namespace whose system CA bundle (the file the HTTP client reads) also holds
# that CA. The server's files are passed on in VORLA_TEST_TLS_CERT and VORLA_TEST_TLS_KEY.
# With VORLA_TEST_CA_IN_BUNDLE=0 the bundle stays as it is: COMMAND trusts VORLA_TEST_CA its own way.
set -euo pipefail
bundle=/etc/ssl/certs/ca-certificates.crt
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "with_test_ca: $* failed" >&2; "$@"; exit 1; }; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vorla-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout ca.key -out ca.crt
quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout server.key -out server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
quiet openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
  -out server.crt
cat "$bundle" ca.crt > bundle.crt
export VORLA_TEST_TLS_CERT="$dir/server.crt" VORLA_TEST_TLS_KEY="$dir/server.key" VORLA_TEST_CA="$dir/ca.crt"
cd - >/dev/null
status=0
if [ "${VORLA_TEST_CA_IN_BUNDLE:-1}" = 0 ]; then
  "$@" || status=$?
  exit $status
fi
unshare -m --propagation private bash -c 'mount --bind "$0" '"$bundle"' && exec "$@"' "$dir/bundle.crt" "$@" ||
  status=$?
exit $status
