# Timing helpers the benchmark scripts share; source it.

# Runs a command with its output thrown away; prints "wall cpu" in seconds (cpu: user + system
# of all its threads).
timed() {
  local TIMEFORMAT='%R %U %S' t wall user sys
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
  read -r wall user sys <<<"$t"
  echo "$wall $(echo "$user + $sys" | bc -l)"
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
