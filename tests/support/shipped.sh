# Sourced by the checks of shipped binaries. Each function prints what a
# user's copy should not show:
#   shipped_faults PLIST BINARY    a macOS bundle whose Info.plist's copyright
#                                  is not the LICENSE's line;
#   shipped_windows_faults BINARY  a Windows binary whose version resource
#                                  (Explorer's Details tab) does not carry it;
# and, both, a binary that names a folder of the machine it was built on
# (debug information left in would).
shipped_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
shipped_copyright=$(grep -m1 '^Copyright ' "$shipped_root/LICENSE")
shipped_faults() {
  grep -A1 '<key>NSHumanReadableCopyright</key>' "$1" | grep -qF "<string>$shipped_copyright</string>" ||
    echo "Info.plist's copyright is not '$shipped_copyright'"
  shipped_no_folder "$2"
}
shipped_windows_faults() {
  strings -el "$1" | grep -A1 -x 'LegalCopyright' | grep -qxF "$shipped_copyright" ||
    echo "the version resource's copyright is not '$shipped_copyright'"
  shipped_no_folder "$1"
}
shipped_no_folder() {
  if grep -qaF "$shipped_root/" "$1"; then echo "the binary names the build's folder $shipped_root"; fi
}
