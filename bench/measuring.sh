# What the benchmark scripts share: timed runs of commands taking turns,
# their medians and peak memory, and targets with their verdicts. Sourced;
# the caller sets `work`, a folder of its own, and runs in the folder that
# holds the inputs.

# measure NAME COMMAND...: one timed run; appends "NAME microseconds peak-KiB
# user-seconds system-seconds".
measure() {
  local name=$1
  shift
  rm -f ./*/Image.pdf out/*
  sync
  local start end
  start=$(date +%s%N)
  if ! /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" >/dev/null 2>"$work/err"; then
    echo "failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo "$name $(((end - start) / 1000)) $(tail -n1 "$work/rss")" >>"$work/times"
}

# median NAME / peak NAME / cpu NAME: seconds (3 decimals), MiB and processor
# seconds (user and system, median) over the runs of NAME.
median() {
  awk -v n="$1" '$1 == n { print $2 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m / 1e6 }'
}
peak() {
  awk -v n="$1" '$1 == n && $3 > p { p = $3 } END { printf "%.0f", p / 1024 }' "$work/times"
}
cpu() {
  awk -v n="$1" '$1 == n { print $4 + $5 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }'
}
cpuRatio() { awk -v a="$(cpu "$1")" -v b="$(cpu "$2")" 'BEGIN { printf "%.2f", a / b }'; }
peakRatio() { awk -v a="$(peak "$1")" -v b="$(peak "$2")" 'BEGIN { printf "%.2f", a / b }'; }
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2f", a / b }'; }
mib() { du -m --apparent-size -s "$@" | awk '{ s += $1 } END { printf "%.0f", s }'; }

# race ROUNDS NAME 'COMMAND' NAME 'COMMAND'...: the commands take turns.
race() {
  local r=$1 i
  shift
  for ((i = 0; i < r; i++)); do
    local -a args=("$@")
    while [ ${#args[@]} -gt 0 ]; do
      # shellcheck disable=SC2086
      measure "${args[0]}" ${args[1]}
      args=("${args[@]:2}")
    done
  done
}

targets=()
# check DESCRIPTION VALUE LIMIT: records whether VALUE <= LIMIT.
check() {
  local verdict
  verdict=$(awk -v v="$2" -v l="$3" 'BEGIN { print (v <= l ? "met" : "NOT MET") }')
  targets+=("| $1 | $2 | ≤ $3 | $verdict |")
}

