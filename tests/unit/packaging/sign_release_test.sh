#!/usr/bin/env bash
# The release signing step on three small stand-in packages with the test key: each package gets
# a signature that minisign verifies with the public half, whose trusted comment names the
# version; the manifest offers each under its platform key with the base64 of that signature.
set -euo pipefail
SIGN=${1:?sign-release} KEY=${2:?secret key} PUB=${3:?public key file}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$WORK/in"
printf 'MZ nsis' > "$WORK/in/Vorla_1.2.3_x64-setup.exe"
printf '\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1 msi' > "$WORK/in/Vorla_1.2.3_x64.msi"
printf '!<arch> deb' > "$WORK/in/vorla-desktop_1.2.3_amd64.deb"

"$SIGN" --key "$KEY" --version 1.2.3 --base-url https://releases.example/v1.2.3/ --out "$WORK/out" --notes 'Fixes "x"' \
  nsis="$WORK/in/Vorla_1.2.3_x64-setup.exe" msi="$WORK/in/Vorla_1.2.3_x64.msi" deb="$WORK/in/vorla-desktop_1.2.3_amd64.deb" \
  > /dev/null || fail "sign-release failed"

for name in Vorla_1.2.3_x64-setup.exe Vorla_1.2.3_x64.msi vorla-desktop_1.2.3_amd64.deb; do
  cmp -s "$WORK/in/$name" "$WORK/out/$name" || fail "$name was not copied as it is"
  comment=$(minisign -V -p "$PUB" -m "$WORK/out/$name" -x "$WORK/out/$name.minisig" | sed -n 's/^Trusted comment: //p') ||
    fail "$name: the signature does not verify"
  [[ $comment =~ ^timestamp:[0-9]+$'\t'file:$name$'\t'version:1\.2\.3$ ]] || fail "$name: trusted comment: $comment"
done

node -e '
  const fs = require("fs");
  const dir = process.argv[1];
  const m = JSON.parse(fs.readFileSync(dir + "/latest.json", "utf8"));
  const expect = (ok, what) => { if (!ok) { console.error("FAIL: " + what + ": " + JSON.stringify(m)); process.exit(1); } };
  expect(m.version === "1.2.3" && m.notes === "Fixes \"x\"", "version and notes");
  expect(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(m.pub_date), "pub_date");
  const files = { "windows-x86_64-nsis": "Vorla_1.2.3_x64-setup.exe", "windows-x86_64-msi": "Vorla_1.2.3_x64.msi",
                  "linux-x86_64-deb": "vorla-desktop_1.2.3_amd64.deb" };
  expect(Object.keys(m.platforms).sort().join() === Object.keys(files).sort().join(), "platform keys");
  for (const [key, name] of Object.entries(files)) {
    const entry = m.platforms[key];
    expect(entry.url === "https://releases.example/v1.2.3/" + name, key + " url");
    expect(Buffer.from(entry.signature, "base64").equals(fs.readFileSync(dir + "/" + name + ".minisig")), key + " signature");
  }
' "$WORK/out" || exit 1

# A version that is not a release's is refused, and so is a missing package.
if "$SIGN" --key "$KEY" --version v1.2 --base-url https://x --out "$WORK/bad" nsis="$WORK/in/Vorla_1.2.3_x64.msi" 2> /dev/null; then
  fail "version v1.2 accepted"
fi
if "$SIGN" --key "$KEY" --version 1.2.3 --base-url https://x --out "$WORK/bad" deb="$WORK/none.deb" 2> /dev/null; then
  fail "a missing package accepted"
fi
echo PASS
