#!/bin/sh
# scripts/bench-nbd's parsers over captured output: the card models' share of
# the workload's connections (a log with a start, a fill and a workload),
# fio's IOPS and request counts, and the off-CPU table of where threads
# waited (a perf script excerpt).
#
#   bench_parsers_test.sh SOURCE_DIR
set -eu
src=$1
fx="$src/sim/nbd/tests/fixtures"
. "$src/scripts/bench-nbd-lib.sh"
failures=0
check() {  # what, got, expected
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: got '$2', expected '$3'"; failures=$((failures + 1)); fi
}

# The card window: log, connections, expected us. The start before the fork
# (its unload line), the start after it, the fill's probe and fill, and the
# workload's probe come before the workload's connection and count nowhere.
while read -r log count want what; do
  got=$(card_window_us "$fx/$log" "$count")
  check "card window: $what" "${got:--}" "$want"
done <<TABLE
bench_run.log 1 4500000 the workload's connection alone
bench_run.log 2 4500099 the last two connections, from the first open to the last close
four_exports.log 2 8750200 two connections at once, closed out of order
four_exports.log 5 - more connections asked for than the log has
cut_short.log 1 - the last connection never closed
TABLE
# ("-": nothing printed.)

# fio's terse lines: IOPS summed over the jobs, and the requests (not the
# KiB the line gives): two write jobs of 8 MiB and 4 MiB and one read job of
# 2 MiB, all of 4 KiB requests.
check "fio: writes of two jobs" "$(fio_iops_ios "$fx/fio_two_jobs.terse" randwrite)" "3072000 3072"
check "fio: reads" "$(fio_iops_ios "$fx/fio_read.terse" randread)" "512000 512"
check "fio: other request sizes" "$(BS_KIB=64 fio_iops_ios "$fx/fio_two_jobs.terse" randwrite)" "3072000 192"

# The off-CPU table: thread 101 waits twice on the mid-layer's lock (1 ms and
# 2 ms) and is preempted once (1 ms); 102 waits 2.5 ms in a condition and
# then blocks to the end (counted nowhere); fio's thread 900 is not ours.
table=$(python3 "$src/scripts/offcpu-table" --tids 101,102 < "$fx/offcpu_script.txt")
echo "$table"
row() { echo "$table" | awk -v site="$1" 'index($0, site) { print $1, $2, $3, $4; exit }'; }
check "lock waits summed by site" "$(row 'vmk_sim_scsi_start < vlx_nbd::transfer < vlx_pwrite')" "3.0 2 nbdkit lock"
check "condition wait of the mid-layer thread" "$(row 'submit_loop')" "2.5 1 scsi_midlayer condition"
check "a runnable switch-out is preemption" "$(row 'preempted')" "1.0 1 nbdkit preempted"
check "rows: ours only, the unfinished wait left out" "$(echo "$table" | tail -n +3 | wc -l)" 3
check "largest first" "$(echo "$table" | sed -n 3p | awk '{print $1}')" 3.0

[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
