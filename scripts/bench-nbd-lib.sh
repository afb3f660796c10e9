# Functions of scripts/bench-nbd and scripts/profile-bench's nbd mode, in a
# file of their own so that a test can run them over captured output
# (sourced, after setting `here` to the scripts directory; POSIX sh, awk).

# The card models' CPU time (us) over the workload's connections: the last
# COUNT connections the plugin opened (default 1), from the earliest open
# among them to the latest close. The plugin prints the card models' count
# at every open and close ("vlx-nbd: connection N open|close, export E, card
# models at X us"), so the start, a probe or a fill before the workload
# counts nowhere. Prints nothing when the log has fewer connections, or one
# of them never closed.
#   card_window_us LOG [COUNT]
card_window_us() {
  awk -v want="${2:-1}" '
    /^vlx-nbd: connection [0-9]+ (open|close), export .*, card models at [0-9]+ us$/ {
      id = $3 + 0; what = $4; sub(/,$/, "", what)
      us = $(NF - 1) + 0
      if (what == "open") { opened[id] = us; order[++n] = id }
      else closed[id] = us
    }
    END {
      if (n < want) exit
      for (i = n - want + 1; i <= n; i++) {
        id = order[i]
        if (!(id in closed)) exit  # still open: the log is cut short
        if (i == n - want + 1 || opened[id] < lo) lo = opened[id]
        if (i == n - want + 1 || closed[id] > hi) hi = closed[id]
      }
      print hi - lo
    }' "$1"
}

# A / B to three places, 0 when B is 0.
ratio_of() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'
}

# The nbdkit process's CPU time so far, in clock ticks (user + system).
proc_ticks() {
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# fio's terse (v3) output: "iops ios" of the direction RW (randread or
# randwrite), summed over every job (one line per job without group
# reporting). The terse line gives the bytes moved (in KiB), not the
# requests: ios is that over the request size, BS_KIB (default 4, the
# scripts' 4 KiB requests).
fio_iops_ios() {
  if [ "$2" = randread ]; then f_iops=8 f_kib=6; else f_iops=49 f_kib=47; fi
  awk -F';' -v a="$f_iops" -v b="$f_kib" -v bs="${BS_KIB:-4}" \
    '{ iops += $a; kib += $b } END { printf "%.0f %d\n", iops, kib / bs }' "$1"
}

# Where the threads of process PID wait, over SECONDS of whatever runs now:
# perf records every switch of its threads (with call chains; its threads'
# ids bound the filter, others in that range are dropped by the table) and
# scripts/offcpu-table prints the table. DIR holds perf's data.
# OFFCPU_CALLGRAPH is perf's --call-graph (default fp: cheap, but a wait
# inside libc, built without frame pointers, loses its callers; dwarf,4096
# keeps them at a cost of hundreds of MB and minutes of perf script).
#   offcpu_report PID SECONDS DIR
offcpu_report() {
  o_tids=$(ls "/proc/$1/task" | sort -n)
  o_lo=$(echo "$o_tids" | head -1)
  o_hi=$(echo "$o_tids" | tail -1)
  perf record -q -a --call-graph "${OFFCPU_CALLGRAPH:-fp}" -e sched:sched_switch -o "$3/offcpu.data" \
    --filter "(prev_pid >= $o_lo && prev_pid <= $o_hi) || (next_pid >= $o_lo && next_pid <= $o_hi)" \
    -- sleep "$2" 2> "$3/offcpu.err" || cat "$3/offcpu.err" >&2
  perf script -i "$3/offcpu.data" -F comm,pid,tid,time,event,trace,ip,sym,dso 2> /dev/null |
    python3 "$here/offcpu-table" --tids "$(echo "$o_tids" | tr '\n' ',')"
  rm -f "$3/offcpu.data"
}

# Waits until the nbdkit started in the background as JOB serves on SOCK
# and has written PIDF. Formatting new cards comes before the socket and
# takes as long as the cards' sizes ask (minutes for several on a busy
# machine), so the wait lasts while the server lives; a server that ends
# first fails the run with its LOG.
#   wait_served JOB SOCK PIDF LOG
wait_served() {
  while [ ! -S "$2" ] || [ ! -s "$3" ]; do
    if ! kill -0 "$1" 2> /dev/null; then
      echo "nbdkit ended before it served" >&2
      cat "$4" >&2
      exit 1
    fi
    sleep 0.1
  done
}
