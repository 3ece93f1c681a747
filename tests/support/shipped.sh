# Sourced by the checks of shipped macOS bundles. shipped_faults PLIST BINARY
# prints what a user's copy should not show: an Info.plist whose copyright is
# not the LICENSE's line, and a binary that names a folder of the machine it
# was built on (debug information left in would).
shipped_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
shipped_copyright=$(grep -m1 '^Copyright ' "$shipped_root/LICENSE")
shipped_faults() {
  grep -A1 '<key>NSHumanReadableCopyright</key>' "$1" | grep -qF "<string>$shipped_copyright</string>" ||
    echo "Info.plist's copyright is not '$shipped_copyright'"
  if grep -qaF "$shipped_root/" "$2"; then echo "the binary names the build's folder $shipped_root"; fi
}
