#!/usr/bin/env bash
# Checks that every tracked C++ file is laid out as .clang-format says: lists the files that
# are not and exits 1 when there are any, exits 0 when all are. Changes no file; to format one,
# run clang-format-14 -i on it.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter is missing (apt-get install clang-format-14)" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.h' '*.cpp')
unformatted=()
for file in "${files[@]}"; do
  "$formatter" --style=file --dry-run --Werror --ferror-limit=1 "$file" >/dev/null 2>&1 ||
    unformatted+=("$file")
done
if ((${#unformatted[@]})); then
  echo "not formatted (${#unformatted[@]} of ${#files[@]} files):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "formatted: all ${#files[@]} files"
