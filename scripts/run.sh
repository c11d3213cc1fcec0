#!/usr/bin/env bash
# The demo: builds the plugin, starts the stand-in cloud on loopback (TLS), starts the packaged
# plugin exactly as the dashboard host does, and prints the answers to a health check, the
# cluster list, the four built-in queries and a script query as tables.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

dir="$root/build/normal"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${OV_JOBS:-$(nproc)}" --target gpx_orvane ov-demo
echo "packaged plugin: $dir/plugin/orvane-cloud-datasource"
exec "$dir/testing/e2e/ov-demo"
