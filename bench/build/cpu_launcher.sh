#!/usr/bin/env bash
# Compiler and linker launcher of cold.sh: runs one command and appends its CPU time to a log,
# as "user sys wall output".
#   cpu_launcher.sh LOG COMMAND...
log=$1
shift
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  prev=$a
done
exec /usr/bin/time -a -o "$log" -f "%U %S %e $out" "$@"
