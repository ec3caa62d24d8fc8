#!/bin/sh
# Checks the resources of a Windows program as Windows reads them:
#   check-resources.sh WINDRES PROGRAM.exe VERSION NUMBERS ARCH COPYRIGHT
# (VERSION "1.69g", NUMBERS "1.69.7", ARCH the manifest's processor, x86 or
# amd64, COPYRIGHT the licence's copyright line):
# - the manifest (resource 1 of type 24) is well-formed XML: an asm.v1
#   assembly with its identity (the version, the processor), trustInfo in
#   asm.v2 asking for asInvoker without uiAccess, the supportedOS entries of
#   Windows Vista, 7, 8, 8.1 and 10/11, and no dependency on any assembly;
# - the version block holds the numbers and the version, MSGLIFT as the
#   product, msglift.exe as the original file name, the copyright line.
set -eu

windres=$1 program=$2 version=$3 numbers=$4 arch=$5 copyright=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

"$windres" -J coff -O rc -i "$program" >"$work/resources.rc" ||
  { echo "FAILED: $windres cannot read the resources of $program" >&2; exit 1; }

# The manifest's bytes back from the string lines of its RT_MANIFEST block.
awk '
  /^1 24 / { inside = 1; next }
  inside && /^END/ { exit }
  inside && /^  "/ { print }
' "$work/resources.rc" | sed 's/^  "//; s/"$//; s/""/"/g' |
  awk '{ gsub(/\\n/, "\n"); printf "%s", $0 }' >"$work/manifest.xml"
[ -s "$work/manifest.xml" ] || fail "$program has no manifest (resource 1 of type 24)"

xpath() {
  xmllint --xpath "$1" "$work/manifest.xml" 2>/dev/null || true
}
v1=urn:schemas-microsoft-com:asm.v1 v2=urn:schemas-microsoft-com:asm.v2
if ! xmllint --noout "$work/manifest.xml" 2>"$work/xmllint.err"; then
  fail "the manifest is not well-formed XML: $(cat "$work/xmllint.err")"
else
  [ "$(xpath "count(/*[local-name()='assembly' and namespace-uri()='$v1'][@manifestVersion='1.0'])")" = 1 ] ||
    fail "the manifest's root is not an asm.v1 assembly of manifestVersion 1.0"
  identity="/*/*[local-name()='assemblyIdentity' and namespace-uri()='$v1']"
  [ "$(xpath "string($identity/@version)")" = "$numbers.0" ] ||
    fail "the manifest's identity has version '$(xpath "string($identity/@version)")', not $numbers.0"
  [ "$(xpath "string($identity/@processorArchitecture)")" = "$arch" ] ||
    fail "the manifest's identity names the processor '$(xpath "string($identity/@processorArchitecture)")', not $arch"
  level="/*/*[local-name()='trustInfo' and namespace-uri()='$v2']/*/*/*[local-name()='requestedExecutionLevel']"
  [ "$(xpath "string($level/@level)")" = asInvoker ] ||
    fail "the manifest's trustInfo (asm.v2) does not ask for asInvoker"
  [ "$(xpath "string($level/@uiAccess)")" = false ] ||
    fail "the manifest's requestedExecutionLevel does not say uiAccess=\"false\""
  for id in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
    4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
    8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    [ "$(xpath "count(//*[local-name()='supportedOS'][@Id='{$id}'])")" = 1 ] ||
      fail "the manifest has no supportedOS {$id}"
  done
  [ "$(xpath "count(//*[local-name()='dependency'])")" = 0 ] ||
    fail "the manifest names a dependency"
fi

# The version block: "1, 69, 7, 0" and the strings.
commas=$(echo "$numbers" | sed 's/\./, /g')
grep -q "^ FILEVERSION $commas, 0\$" "$work/resources.rc" ||
  fail "the version block's FILEVERSION is not $commas, 0"
grep -q "^ PRODUCTVERSION $commas, 0\$" "$work/resources.rc" ||
  fail "the version block's PRODUCTVERSION is not $commas, 0"
value() {
  sed -n "s/^ *VALUE \"$1\", \"\\(.*\\)\"\$/\\1/p" "$work/resources.rc"
}
for pair in "FileVersion=$version" "ProductVersion=$version" "ProductName=MSGLIFT" \
  "OriginalFilename=msglift.exe" "LegalCopyright=$copyright"; do
  name=${pair%%=*} wanted=${pair#*=}
  [ "$(value "$name")" = "$wanted" ] ||
    fail "the version block's $name is '$(value "$name")', not '$wanted'"
done
[ -n "$(value FileDescription)" ] || fail "the version block has no FileDescription"

[ "$failed" -eq 0 ] || exit 1
echo "ok: $program: the manifest (asInvoker, Vista to 10/11, no dependency) and version $version"
