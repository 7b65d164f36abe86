#!/bin/bash
# Each room of the programs sees the headers of the rooms it may use, and
# no others: for every room in ROOMS_FILE ("room used..." a line), one
# translation unit compiled with that room's include view alone includes
# every header of the rooms it may use (so each of them compiles there,
# its own includes included) and asks for one header of every other room,
# which must not be found.
#   rooms_test.sh COMPILER SOURCE_DIR ROOMS_DIR
set -euo pipefail
compiler=$1
source_dir=$2
rooms_dir=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mapfile -t lines < "$rooms_dir/rooms.txt"
all_rooms=()
for line in "${lines[@]}"; do
  read -r -a words <<< "$line"
  all_rooms+=("${words[0]}")
done

failures=0
for line in "${lines[@]}"; do
  read -r -a words <<< "$line"
  room=${words[0]}
  allowed=" ${words[*]} "
  unit="$scratch/$room.cpp"
  : > "$unit"
  for other in "${all_rooms[@]}"; do
    headers=("$source_dir/$other"/*.h)
    if [[ $allowed == *" $other "* ]]; then
      for header in "${headers[@]}"; do
        echo "#include \"$other/$(basename "$header")\"" >> "$unit"
      done
    else
      probe="$other/$(basename "${headers[0]}")"
      printf '#if __has_include("%s")\n#error "%s may not use %s, yet it sees %s"\n#endif\n' \
        "$probe" "$room" "$other" "$probe" >> "$unit"
    fi
  done
  # Compiled from the scratch folder, so that nothing is found beside it.
  if ! (cd "$scratch" && "$compiler" -std=c++17 -fsyntax-only -I "$rooms_dir/$room" "$unit"); then
    echo "room $room: its include view is wrong (above)"
    failures=$((failures + 1))
  fi
done
echo "${#lines[@]} rooms checked, $failures wrong"
[ "$failures" -eq 0 ]
