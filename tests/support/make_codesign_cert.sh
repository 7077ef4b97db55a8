#!/usr/bin/env bash
# make_codesign_cert.sh DIR: a throw-away CA (DIR/testca.pem) and a code-signing certificate it
# issued, as a PEM pair (DIR/codesign.pem, DIR/codesign.key) and as a PKCS#12 file
# (DIR/codesign.p12) whose password is in DIR/codesign.pass; and a time-stamping certificate of the
# same CA (DIR/tsa.pem, DIR/tsa.key). For tests only.
set -euo pipefail
dir=${1:?folder}
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" > /dev/null 2>&1 || { echo "make_codesign_cert: $* failed" >&2; "$@"; exit 1; }; }
# Long enough for a build folder's lifetime: the signatures made with it carry no time stamp.
days=3650
quiet openssl req -x509 -newkey rsa:2048 -nodes -days $days -subj /CN=vorla-test-codesign-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout testca.key -out testca.pem
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=Vorla test publisher" -keyout codesign.key -out codesign.csr
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > codesign.cnf
quiet openssl x509 -req -in codesign.csr -CA testca.pem -CAkey testca.key -CAcreateserial -days $days \
  -extfile codesign.cnf -out codesign.pem
head -c 18 /dev/urandom | base64 > codesign.pass
quiet openssl pkcs12 -export -inkey codesign.key -in codesign.pem -passout file:codesign.pass -out codesign.p12
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=Vorla test time stamps" -keyout tsa.key -out tsa.csr
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' > tsa.cnf
quiet openssl x509 -req -in tsa.csr -CA testca.pem -CAkey testca.key -CAcreateserial -days $days -extfile tsa.cnf \
  -out tsa.pem
rm -f testca.key codesign.csr codesign.cnf tsa.csr tsa.cnf testca.srl
