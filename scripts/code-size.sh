#!/usr/bin/env bash
# The size of the generated schema code against stock protobuf C++ code of the same schemas, per
# schema and in total, with the ratio ours / stock.
#   scripts/code-size.sh [build-dir]     (default build/normal; a Release build)
#
# Builds the two libraries first (ovproto: our generated code; ovproto_stock: protoc --cpp_out of
# the same schema files, including the generator-options schema that they import). Two figures:
#   text  the "text" of size(1): machine code, read-only data and unwind tables of the objects;
#   code  the machine code alone (every .text section, inline functions' sections included).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/normal}
cmake --build "$dir" --target ovproto ovproto_stock -j "${OV_JOBS:-4}" >/dev/null

ours_dir="$dir/ovapi/proto/CMakeFiles/ovproto.dir"
stock_dir="$dir/ovapi/proto/CMakeFiles/ovproto_stock.dir"

# "<schema> <text> <code>" for every object below $1 whose path matches $2 (the schema is the
# object's package directory and base name).
measure() {
  find "$1" -name '*.o' | grep -E "$2" | sort | while read -r obj; do
    local schema text code
    schema=$(echo "$obj" | sed -E 's#.*/proto/([^/]+)/([^/.]+)\..*#\1/\2#')
    text=$(size "$obj" | awk 'NR == 2 {print $1}')
    code=$(size -A "$obj" | awk '$1 ~ /^\.text/ {s += $2} END {print s + 0}')
    echo "$schema $text $code"
  done
}

{
  measure "$ours_dir" '/gen/ovapi/proto/' | sed 's/^/ours /'
  measure "$stock_dir" '/stock/src/api/proto/' | sed 's/^/stock /'
} | sort -k2,2 -s | awk '
  { text[$1, $2] += $3; code[$1, $2] += $4; if (!($2 in seen)) names[++n] = $2; seen[$2] = 1; tt[$1] += $3; tc[$1] += $4 }
  END {
    printf "%-30s %10s %10s %6s   %10s %10s %6s\n", "schema", "text ours", "stock", "ratio", "code ours", "stock", "ratio"
    for (i = 1; i <= n; i++) {
      s = names[i]
      printf "%-30s %10d %10d %6s   %10d %10d %6s\n", s, text["ours", s], text["stock", s],
             text["stock", s] && text["ours", s] ? sprintf("%.2f", text["ours", s] / text["stock", s]) : "-",
             code["ours", s], code["stock", s],
             code["stock", s] && code["ours", s] ? sprintf("%.2f", code["ours", s] / code["stock", s]) : "-"
    }
    printf "%-30s %10d %10d %6.3f   %10d %10d %6.3f\n", "total", tt["ours"], tt["stock"], tt["ours"] / tt["stock"],
           tc["ours"], tc["stock"], tc["ours"] / tc["stock"]
  }'
