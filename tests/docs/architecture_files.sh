#!/usr/bin/env bash
# The file lists cannot drift from the tree:
#  - every file ARCHITECTURE.md's tables of folders name exists in that folder, and every file of
#    those folders (CMakeLists.txt aside) is named in its row, or lies in a subfolder that has a
#    row of its own or that the row names as a folder (`corpus/`: seeds nobody lists one by one);
#  - every file the document names elsewhere, by path or by name, exists;
#  - every file a comment in the code or the build names exists.
#   architecture_files.sh SOURCE_DIR
set -uo pipefail
root=${1:?usage: architecture_files.sh SOURCE_DIR}
cd "$root" || exit 1
doc=ARCHITECTURE.md
status=0
fail() { echo "$doc: $*"; status=1; }

# a.{h,cpp} -> a.h a.cpp; anything else as it is.
expand() {
  local t=$1
  if [[ $t =~ ^(.*)\{([^}]*)\}(.*)$ ]]; then
    local pre=${BASH_REMATCH[1]} alts=${BASH_REMATCH[2]} post=${BASH_REMATCH[3]} a
    IFS=, read -ra parts <<<"$alts"
    for a in "${parts[@]}"; do echo "$pre$a$post"; done
  else
    echo "$t"
  fi
}
# The backticked words of a text that name files: a name with an extension, maybe a folder
# in front and a brace list of extensions.
file_words() {
  grep -oP '`[A-Za-z0-9_./-]+(\.\{[a-z,]+\}|\.(h|cpp|c|in|txt|cmake|md|sh|supp|msg|1))`' <<<"$1" |
    tr -d '`' | while read -r w; do expand "$w"; done
}
# The backticked words of a row's files that name a subfolder as a whole: `corpus/`.
folder_words() {
  grep -oP '`[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*/`' <<<"$1" | tr -d '`'
}
# What the build makes from gen/, named as the code includes them.
generated=" zul/msgids.h messages/message_conversions.h "
in_tree() {  # a path (from the top, or as included from src/, include/ or tests/), or a bare
             # name found anywhere in the tree
  if [[ $1 == */* ]]; then
    [[ $generated == *" $1 "* ]] || [ -e "$1" ] || [ -e "src/$1" ] || [ -e "include/$1" ] ||
      [ -e "tests/$1" ]
  else
    [ -n "$(find . \( -path ./build -o -path ./.git -o -path ./stage \) -prune -o -name "$1" -print -quit)" ]
  fi
}

# --- the table of folders ---------------------------------------------------------------------
folders=()
declare -A named=()
named_dirs=()  # subfolders a row names as a whole, from the top
table_rows=$(grep -P '^\| `[^`]+/` \|' "$doc")
[ -n "$table_rows" ] || fail "no table of folders found"
while IFS= read -r row; do
  folder=$(sed -E 's/^\| `([^`]+)` \|.*/\1/' <<<"$row")
  files_cell=$(awk -F' \\| ' '{print $3}' <<<"$row")
  folders+=("$folder")
  for f in $(file_words "$files_cell"); do
    [ -e "$folder$f" ] || fail "the row of $folder names $f, which is not there"
    named["$folder$f"]=1
  done
  for d in $(folder_words "$files_cell"); do
    [ -d "$folder$d" ] || fail "the row of $folder names the folder $d, which is not there"
    named_dirs+=("$folder$d")
  done
done <<<"$table_rows"
under_named_dir() { local d; for d in "${named_dirs[@]}"; do [[ $1 == "$d"* ]] && return 0; done; return 1; }
is_row() { local f; for f in "${folders[@]}"; do [ "$f" = "$1" ] && return 0; done; return 1; }
for folder in "${folders[@]}"; do
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    # A subfolder with a row of its own answers for its files.
    sub=${path#"$folder"}
    if [[ $sub == */* ]] && is_row "$folder${sub%/*}/"; then continue; fi
    under_named_dir "$path" && continue
    [ -n "${named[$path]:-}" ] && continue
    if [[ $sub == */* ]]; then
      fail "$path is in the tree but no row names it: give \`$folder${sub%/*}/\` a row of its own, or add \`$sub\` to the row of \`$folder\`"
    else
      fail "$path is in the tree but the row of \`$folder\` does not name it: add \`$sub\` to that row"
    fi
  done < <(find "${folder%/}" -type f ! -name CMakeLists.txt | sort)
done

# --- every other file the document names --------------------------------------------------------
prose=$(grep -vP '^\| `[^`]+/` \|' "$doc")
for f in $(file_words "$prose" | sort -u); do
  in_tree "$f" || fail "names $f, which is not in the tree"
done

# --- files named in comments of the code and the build -------------------------------------------
while IFS= read -r hit; do
  file=${hit%%:*}
  name=${hit#*:}
  # A path may also be relative to the folder of the file that names it, or one above it.
  if [[ $name == */* ]]; then
    d=$(dirname "$file") found=
    while [ "$d" != . ] && [ -z "$found" ]; do
      [ -e "$d/$name" ] && found=yes
      d=$(dirname "$d")
    done
    [ -n "$found" ] && continue
  fi
  in_tree "$name" || { echo "$file: its comment names $name, which is not in the tree"; status=1; }
done < <(
  find src include launcher daemon link pmi gen tests bench fuzz examples cmake \
       \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
    xargs -0 grep -oP '//.*' /dev/null |
    grep -oP '^[^:]+:|\b[A-Za-z0-9_/.-]*[A-Za-z0-9_]\.(cpp|h|c|sh)\b' |
    awk '/:$/ { file = substr($0, 1, length($0) - 1); next } { print file ":" $0 }' |
    grep -vP ':(\.\./|/)' | sort -u
)
exit $status
