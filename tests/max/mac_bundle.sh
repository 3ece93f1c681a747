# Sourced by the tests that make macOS bundles of their own (wrong_links,
# wrong_builds): compile_mac and link_mac build slices as hosts/max does and
# put them in a bundle signed as the build signs it. Set before sourcing:
# sdk, zig, mac_work (the build's macOS work folder), mac_dir (its bundles),
# signer (the build's plusfx-macsign), scratch, class, status.
export ZIG_GLOBAL_CACHE_DIR=$mac_work/zig-cache ZIG_LOCAL_CACHE_DIR=$mac_work/zig-cache
zig_lib=$(dirname "$zig")/lib
audio=$sdk/c74support/msp-includes/MaxAudioAPI.framework/Versions/A/MaxAudioAPI
kernel=$(grep -o "_[A-Za-z0-9_]*'" "$sdk/script/max-linker-flags.txt" | tr -d "'" | sed 's/^/-U /')
exports_mac=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../hosts/max/mac" && pwd)/exports.txt
right_mac=(-platform_version macos 11.0 11.0 -bundle -adhoc_codesign -exported_symbols_list "$exports_mac")

# compile_mac SOURCE OBJECT ARCH FLAG...: one object for macOS on ARCH.
compile_mac() {
  local source=$1 object=$2 target=aarch64; shift 2
  [ "$1" = x86_64 ] && target=x86_64
  shift
  "$zig" c++ -target "$target-macos.11.0" "$@" -c "$source" -o "$object" ||
    { echo "the compile of $object itself failed"; status=1; }
}

# link_mac NAME ARCHS LD_OPTIONS...: a bundle NAME/$class.mxo, one slice per
# architecture in ARCHS linked from $objects_mac and $extra_mac (ARCH stands
# for the architecture; by default the build's own objects of $class), signed
# as the build signs them unless $sign_mac is "no".
sign_mac=yes extra_mac="" objects_mac=""
link_mac() {
  local name=$1 archs=$2; shift 2
  local bundle="$scratch/$name/$class.mxo" slices=() word=${class//[+~]/}
  local objects=${objects_mac:-$mac_work/$word-ARCH.o}
  mkdir -p "$bundle/Contents/MacOS"
  cp -r "$mac_dir/$class.mxo/Contents/Info.plist" "$mac_dir/$class.mxo/Contents/PkgInfo" \
    "$mac_dir/$class.mxo/Contents/_CodeSignature" "$bundle/Contents/"
  for arch in $archs; do
    ld64.lld-14 -arch "$arch" -o "$scratch/$name/$arch" ${objects//ARCH/$arch} ${extra_mac//ARCH/$arch} \
      -L "$zig_lib/libc/darwin" -lSystem.11 "$audio" $kernel "$@" ||
      { echo "the $name link itself failed"; status=1; return; }
    if [ "$sign_mac" = yes ]; then
      "$signer" "$scratch/$name/$arch" "$bundle/Contents" "$scratch/$name/$arch.signed" ||
        { echo "signing the $name link failed"; status=1; return; }
      mv "$scratch/$name/$arch.signed" "$scratch/$name/$arch"
    fi
    slices+=("$scratch/$name/$arch")
  done
  llvm-lipo-14 -create "${slices[@]}" -output "$bundle/Contents/MacOS/$class"
}
