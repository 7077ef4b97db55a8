#!/usr/bin/env bash
# The Authenticode signing step on a copy of the program, with a CA and a code-signing certificate
# made here: signed with the PEM pair, and with the PKCS#12 file and its password file, the copy
# verifies with that CA (and not with another CA; the unsigned program verifies with none). With a
# time-stamp server (one of this test's, on 127.0.0.1) the signature still verifies after the
# certificate has expired; without, it does not. A wrong password fails and leaves the file as it
# was. No password ever reaches osslsigncode's command line.
set -euo pipefail
SIGN=${1:?authenticode-sign} MAKE_CERT=${2:?make_codesign_cert.sh} PROGRAM=${3:?a Windows program}
TSA_SERVER=${4:?time_stamp_server.py}
WORK=$(mktemp -d)
tsa_pid=
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid"; rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
bash "$MAKE_CERT" "$WORK/ca" > /dev/null
bash "$MAKE_CERT" "$WORK/other" > /dev/null
# osslsigncode as the step runs it, its arguments recorded.
mkdir "$WORK/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s"\nexec %s "$@"\n' "$WORK/arguments" "$(command -v osslsigncode)" \
  > "$WORK/bin/osslsigncode"
chmod +x "$WORK/bin/osslsigncode"
export PATH="$WORK/bin:$PATH"
# verify CA FILE [TIME]: at TIME (Unix time), by default now.
verify() {
  osslsigncode verify -CAfile "$1" -TSA-CAfile "$1" ${3:+-time "$3"} -in "$2" > "$WORK/verify.log" 2>&1
}
# After the certificates have expired.
later=$(($(date +%s) + 20 * 365 * 86400))
mkdir "$WORK/tsa"
python3 "$TSA_SERVER" "$WORK/ca/tsa.pem" "$WORK/ca/tsa.key" "$WORK/ca/testca.pem" "$WORK/tsa/port" 2> "$WORK/tsa.log" &
tsa_pid=$!
for _ in $(seq 300); do
  [ ! -f "$WORK/tsa/port" ] && kill -0 "$tsa_pid" 2> /dev/null || break
  sleep 0.1
done
[ -f "$WORK/tsa/port" ] || fail "the time-stamp server did not start: $(cat "$WORK/tsa.log")"

mkdir "$WORK/files"
cp "$PROGRAM" "$WORK/files/unsigned.exe"
! verify "$WORK/ca/testca.pem" "$WORK/files/unsigned.exe" || fail "the unsigned program verifies"

# sign_case NAME SETTING...: a copy signed with the certificate the settings name.
sign_case() {
  local name=$1 file="$WORK/files/$1.exe"
  shift
  cp "$PROGRAM" "$file"
  chmod 755 "$file"
  env "$@" "$SIGN" "$file" || fail "$name: signing failed"
  verify "$WORK/ca/testca.pem" "$file" || fail "$name: does not verify: $(cat "$WORK/verify.log")"
  ! verify "$WORK/other/testca.pem" "$file" || fail "$name: verifies with another CA"
  [ "$(stat -c %a "$file")" = 755 ] || fail "$name: the file's mode changed"
}
sign_case pem VORLA_AUTHENTICODE_CERT="$WORK/ca/codesign.pem" VORLA_AUTHENTICODE_KEY="$WORK/ca/codesign.key"
sign_case pkcs12 VORLA_AUTHENTICODE_CERT="$WORK/ca/codesign.p12" VORLA_AUTHENTICODE_PASS_FILE="$WORK/ca/codesign.pass"
sign_case stamped VORLA_AUTHENTICODE_CERT="$WORK/ca/codesign.pem" VORLA_AUTHENTICODE_KEY="$WORK/ca/codesign.key" \
  VORLA_TIMESTAMP_URL="http://127.0.0.1:$(cat "$WORK/tsa/port")/"
verify "$WORK/ca/testca.pem" "$WORK/files/stamped.exe" $later ||
  fail "the time-stamped signature does not verify after the certificate expired: $(cat "$WORK/verify.log")"
! verify "$WORK/ca/testca.pem" "$WORK/files/pem.exe" $later || fail "a signature without a time stamp outlives its certificate"

echo "not the password" > "$WORK/wrong.pass"
cp "$PROGRAM" "$WORK/files/wrong.exe"
if VORLA_AUTHENTICODE_CERT=$WORK/ca/codesign.p12 VORLA_AUTHENTICODE_PASS_FILE=$WORK/wrong.pass \
  "$SIGN" "$WORK/files/wrong.exe" 2> "$WORK/wrong.err"; then
  fail "signed with a wrong password"
fi
cmp -s "$PROGRAM" "$WORK/files/wrong.exe" || fail "a failed signing changed the file"
[ "$(ls -A "$WORK/files" | sort | tr '\n' ' ')" = "pem.exe pkcs12.exe stamped.exe unsigned.exe wrong.exe " ] ||
  fail "files left over: $(ls -A "$WORK/files")"
grep -q '^authenticode-sign: signing .*wrong.exe failed' "$WORK/wrong.err" || fail "the failure's text: $(cat "$WORK/wrong.err")"
if "$SIGN" "$WORK/files/unsigned.exe" 2> /dev/null; then fail "signed without a certificate"; fi

grep -qF -- "$(cat "$WORK/ca/codesign.pass")" "$WORK/arguments" && fail "the password was on osslsigncode's command line"
grep -qx -- -readpass "$WORK/arguments" || fail "the password file was not passed: $(cat "$WORK/arguments")"
echo PASS
