#!/usr/bin/env bash
# The package as the host's tooling expects it: scripts/package.sh on this build gives a zip whose
# one top folder is named by the plugin id and holds plugin.json, module.js, the logo, README, the
# licences and the executable (execute bit kept, the very file the tests run); a plugin.json that
# lacks a field the host needs is refused. The licences include the allocator's when it is linked in.
#   package_test.sh <source root> <build dir>
set -euo pipefail
root=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check() { if ! eval "$1"; then echo "FAILED: $1" >&2; exit 1; fi; }

archive=$("$root/scripts/package.sh" --prebuilt "$build" "$work/out" | tail -1)
check '[[ "$archive" == "$work/out/orvane-cloud-datasource-"*".linux_amd64.zip" && -f "$archive" ]]'

listing=$(unzip -Z1 "$archive" | sort)
expected=$(printf '%s\n' orvane-cloud-datasource/ orvane-cloud-datasource/README.md \
  orvane-cloud-datasource/THIRD_PARTY_LICENSES.txt orvane-cloud-datasource/gpx_orvane_linux_amd64 \
  orvane-cloud-datasource/img/ orvane-cloud-datasource/img/logo.svg orvane-cloud-datasource/module.js \
  orvane-cloud-datasource/plugin.json | sort)
if [[ -f "$root/LICENSE" ]]; then expected=$(printf '%s\norvane-cloud-datasource/LICENSE\n' "$expected" | sort); fi
check '[[ "$listing" == "$expected" ]]'

mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$archive")
exe="$work/unpacked/orvane-cloud-datasource/gpx_orvane_linux_amd64"
check '[[ -x "$exe" ]]'
check 'cmp -s "$exe" "$build/plugin/orvane-cloud-datasource/gpx_orvane_linux_amd64"'
check 'grep -q "==== libgrpc++-dev " "$work/unpacked/orvane-cloud-datasource/THIRD_PARTY_LICENSES.txt"'
if ! grep -q '^OV_PLUGIN_ALLOCATOR:[A-Z]*=glibc$' "$build/CMakeCache.txt"; then
  check 'grep -q "==== libjemalloc-dev " "$work/unpacked/orvane-cloud-datasource/THIRD_PARTY_LICENSES.txt"'
fi

# plugin.json checks: the shipped one passes, each broken copy is refused.
json="$work/unpacked/orvane-cloud-datasource/plugin.json"
check 'node "$root/scripts/check-plugin-json.js" "$json" orvane-cloud-datasource >/dev/null'
for edit in 'delete p.info.logos' 'delete p.dependencies' 'p.backend = false' 'delete p.executable' \
            'p.id = "orvane-cloud"' 'p.info.version = "latest"' 'delete p.info.keywords' 'p.type = "panel"'; do
  node -e "const fs=require('fs');const p=JSON.parse(fs.readFileSync(process.argv[1]));$edit;
           fs.writeFileSync(process.argv[2], JSON.stringify(p))" "$json" "$work/unpacked/orvane-cloud-datasource/broken.json"
  if node "$root/scripts/check-plugin-json.js" "$work/unpacked/orvane-cloud-datasource/broken.json" \
      orvane-cloud-datasource >/dev/null 2>&1; then
    echo "FAILED: plugin.json accepted after: $edit" >&2
    exit 1
  fi
done
echo "package checks passed"
