#!/usr/bin/env bash
# The Windows package manager's manifests of a stand-in NSIS installer, with the build's identity:
# three YAML documents of schema 1.6 (version, installer, default locale) that name the package,
# the version, the installer's URL under the base URL and its SHA-256, the installer's own switches,
# and the project's publisher, name and description. A version that is not a release's is refused.
set -euo pipefail
TOOL=${1:?winget-manifests} IDENTITY=${2:?winget.json} PUBLISHER=${3:?} NAME=${4:?} DESCRIPTION=${5:?} IDENTIFIER=${6:?}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
printf 'MZ signed installer' > "$WORK/Vorla_1.2.3_x64-setup.exe"
"$TOOL" --identity "$IDENTITY" --version 1.2.3 --base-url https://releases.example/v1.2.3/ --out "$WORK/out" \
  "$WORK/Vorla_1.2.3_x64-setup.exe" > /dev/null || fail "winget-manifests failed"

id="$PUBLISHER.$NAME"
[ "$(ls "$WORK/out" | tr '\n' ' ')" = "$id.installer.yaml $id.locale.en-US.yaml $id.yaml " ] ||
  fail "the files: $(ls "$WORK/out")"
sha=$(sha256sum "$WORK/Vorla_1.2.3_x64-setup.exe" | cut -d' ' -f1)
python3 - "$WORK/out" "$id" "$sha" "$PUBLISHER" "$NAME" "$DESCRIPTION" "$IDENTIFIER" << 'PY' || exit 1
import sys, yaml
folder, id, sha, publisher, name, description, identifier = sys.argv[1:]
def load(suffix, kind):
    with open(f"{folder}/{id}{suffix}.yaml") as f:
        document = yaml.safe_load(f)
    common = {"PackageIdentifier": id, "PackageVersion": "1.2.3", "ManifestType": kind, "ManifestVersion": "1.6.0"}
    for key, value in common.items():
        if document.get(key) != value:
            sys.exit(f"FAIL: {kind}: {key} is {document.get(key)!r}")
    return document
def expect(ok, what):
    if not ok:
        sys.exit(f"FAIL: {what}")
version = load("", "version")
expect(version["DefaultLocale"] == "en-US", f"version: {version}")
installer = load(".installer", "installer")
expect(installer["InstallerType"] == "nullsoft" and installer["Scope"] == "user", f"installer: {installer}")
expect(installer["InstallerSwitches"] == {"Silent": "/S", "SilentWithProgress": "/P"}, f"switches: {installer}")
expect(installer["ProductCode"] == identifier, f"product code: {installer}")
expect(installer["Installers"] == [{"Architecture": "x64", "InstallerSha256": sha.upper(),
                                    "InstallerUrl": "https://releases.example/v1.2.3/Vorla_1.2.3_x64-setup.exe"}],
       f"installers: {installer['Installers']}")
locale = load(".locale.en-US", "defaultLocale")
expect(locale["PackageLocale"] == "en-US" and locale["Publisher"] == publisher and locale["PackageName"] == name
       and locale["ShortDescription"] == description and locale["License"], f"locale: {locale}")
PY

if "$TOOL" --identity "$IDENTITY" --version v1.2 --base-url https://x --out "$WORK/bad" "$WORK/Vorla_1.2.3_x64-setup.exe" \
  2> /dev/null; then
  fail "version v1.2 accepted"
fi
echo PASS
