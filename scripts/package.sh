#!/usr/bin/env bash
# Makes the package a host administrator installs: the plugin folder, named by the plugin id, and
# the zip archive holding it, as the host's plugin tooling lays them out:
#
#   <out>/orvane-cloud-datasource/                     plugin.json, module.js, img/logo.svg,
#                                                      gpx_orvane_linux_amd64, README.md,
#                                                      LICENSE (when the repository has one),
#                                                      THIRD_PARTY_LICENSES.txt
#   <out>/orvane-cloud-datasource-<version>.linux_amd64.zip
#
#   scripts/package.sh [--prebuilt] [<build dir> [<out dir>]]
#                                       default build/normal and <build dir>/dist
#
# Builds the plugin executable first (a Release build; --prebuilt packages the build dir as it is),
# refuses an executable that needs shared
# libraries, checks plugin.json against the fields the host requires, and prints the archive's
# path as its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prebuilt=0
if [[ "${1:-}" == --prebuilt ]]; then
  prebuilt=1
  shift
fi
build=$(realpath -m "${1:-$root/build/normal}")
out=$(realpath -m "${2:-$build/dist}")

fail() { echo "package: $*" >&2; exit 1; }

if ((!prebuilt)); then
  "$root/scripts/setup.sh"
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" -j "${OV_JOBS:-$(nproc)}" --target gpx_orvane >/dev/null
fi

id=orvane-cloud-datasource
built="$build/plugin/$id"
json="$built/plugin.json"
[[ -f "$json" ]] || fail "no $json: the build did not lay out the plugin folder"

# plugin.json: the fields the host needs to load a backend data source, and the files it names.
meta=$(node "$root/scripts/check-plugin-json.js" "$json" "$id") ||
  fail "$json is not a plugin description the host accepts"
read -r _ version executable <<<"$meta"
exe="$built/${executable}_linux_amd64"
[[ -x "$exe" ]] || fail "no executable $exe"
if readelf --program-headers --wide "$exe" | grep -q INTERP; then
  fail "$exe needs shared libraries (a sanitizer build or OV_STATIC_PLUGIN=OFF?): package a static build"
fi

# The folder.
dir="$out/$id"
rm -rf "$dir"
mkdir -p "$dir/img"
install -m 0644 "$json" "$built/module.js" "$dir/"
install -m 0644 "$built/img/logo.svg" "$dir/img/"
install -m 0755 "$exe" "$dir/"
install -m 0644 "$root/README.md" "$dir/README.md"
[[ -f "$root/LICENSE" ]] && install -m 0644 "$root/LICENSE" "$dir/LICENSE"

# The licences of everything linked into the executable, from the build machine's packages.
notices="$dir/THIRD_PARTY_LICENSES.txt"
{
  echo "The plugin executable contains code of the libraries below, linked in statically."
  echo "Each section is the copyright and licence file of the Debian package it was built from."
} >"$notices"
archives=()
libs=(grpc++ grpc protobuf absl_base ssl cares re2 z c stdc++ atomic)
# The allocator, unless the build kept the C library's (cmake/allocator.cmake).
if ! grep -q '^OV_PLUGIN_ALLOCATOR:[A-Z]*=glibc$' "$build/CMakeCache.txt"; then libs+=(jemalloc); fi
for lib in "${libs[@]}"; do
  archive=$(readlink -f "$(gcc -print-file-name="lib$lib.a")")
  [[ -f "$archive" ]] || fail "no static archive lib$lib.a"
  archives+=("$archive")
done
# The archives' packages, and the header-only libraries compiled in.
mapfile -t debs < <({ dpkg-query -S "${archives[@]}" | cut -d: -f1; echo nlohmann-json3-dev; echo libflatbuffers-dev; } | sort -u)
for deb in "${debs[@]}"; do
  copyright="/usr/share/doc/$deb/copyright"
  [[ -f "$copyright" ]] || fail "no licence file $copyright"
  printf '\n==== %s %s ====\n\n' "$deb" "$(dpkg-query -W -f='${Version}' "$deb")"
  cat "$copyright"
done >>"$notices"

# The archive: the folder at its top, executable bits kept.
zipfile="$out/$id-$version.linux_amd64.zip"
rm -f "$zipfile"
(cd "$out" && zip -qr -X "$zipfile" "$id")
echo "plugin folder: $dir"
echo "$zipfile"
