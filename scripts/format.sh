#!/usr/bin/env bash
# Formats the C++ sources (src/, tests/, bench/, fuzz/) with clang-format and
# the repository's .clang-format; with --check, changes nothing and exits 1
# when a file is not formatted, naming the places.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

# Formatters of different major versions lay out some constructs differently;
# the tree is kept in the form of clang-format 14 (Debian 12's).
format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
[ -n "$format" ] || { echo "format.sh: clang-format not found (apt-get install clang-format)" >&2; exit 2; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
    'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
else
  mapfile -t files < <(find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | sort)
fi

if [ "$check" = 1 ]; then
  if "$format" --dry-run --Werror "${files[@]}"; then
    echo "format: ${#files[@]} files formatted"
  else
    echo "format: files above need scripts/format.sh" >&2
    exit 1
  fi
else
  "$format" -i "${files[@]}"
fi
