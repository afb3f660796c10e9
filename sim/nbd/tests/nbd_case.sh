#!/bin/sh
# One NBD case: its clients run under nbdkit -U - with the plugin, in a
# temporary directory that holds the media and the images.
#
#   nbd_case.sh CASE PLUGIN [BUILD]
#
# BUILD (the build tree) gives the cases that run the host program and the
# tools beside the export their programs.
set -eu
# nbdsh runs the python3 first on the PATH; its nbd module is Debian's.
PATH=/usr/bin:/bin:$PATH
export PATH
case_name=$1
plugin=$2
build=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vlx-nbd-XXXXXX")
# Background servers of a case, ended (by their pid) at its end however it
# ends; a directory made unwritable is made writable again first.
bg_pids=
immutable=
mounted=
cleanup() {
  for d in $immutable; do chattr -i "$d" 2>/dev/null || true; chmod 0700 "$d" 2>/dev/null || true; done
  for p in $bg_pids; do kill -9 "$p" 2>/dev/null || true; done
  for m in $mounted; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir media

# nbdkit with the plugin over this case's media; the rest of the arguments
# are keys and then --run 'command'. A driver fault the simulated host
# flagged (the plugin's unload names it) fails the case even when the
# client saw nothing wrong.
serve() {
  status=0
  nbdkit -f -U - "$plugin" media="$work/media" "$@" 2> "$work/nbdkit.err" || status=$?
  cat "$work/nbdkit.err" >&2
  if grep -q "driver fault flagged" "$work/nbdkit.err"; then
    echo "$case_name: the simulated host flagged a driver fault" >&2
    return 1
  fi
  return $status
}


# nbdkit in the background on SOCKET with a pid file; the rest are keys.
# Its status; its stderr goes to $work/bg.err. The server's pid is recorded
# for the cleanup.
serve_bg() {
  sock=$1
  shift
  status=0
  nbdkit -U "$sock" --pidfile "$sock.pid" "$plugin" "$@" 2> "$work/bg.err" || status=$?
  cat "$work/bg.err" >&2
  if [ -f "$sock.pid" ]; then bg_pids="$bg_pids $(cat "$sock.pid")"; fi
  return $status
}

# Ends a background server (SIGTERM: a clean unload) and waits for it.
stop_bg() {
  pid=$(cat "$1.pid")
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  # nbdkit leaves its socket behind.
  rm -f "$1"
}

# Makes a directory unwritable for this user: mode 0500, or immutable for
# root, whom the mode does not stop. Undone by the cleanup.
make_unwritable() {
  if [ "$(id -u)" = 0 ]; then
    chattr +i "$1"
  else
    chmod 0500 "$1"
  fi
  immutable="$immutable $1"
}

# The exit status of a process that died of a signal is 128 + the signal:
# fails the case with the step's name.
no_signal() {
  [ "$2" -lt 128 ] || fail "$1: died of signal $(($2 - 128))"
}

# A tmpfs of SIZE bytes mounted on DIR for this case, where the case runs
# as root and may mount; else the case is skipped with the reason printed
# (exit 0 after the line). Unmounted by the cleanup.
small_fs() {
  mkdir -p "$2"
  if [ "$(id -u)" != 0 ]; then
    echo "$case_name: skipped: mounting a test file system needs root" >&2
    exit 0
  fi
  if ! mount -t tmpfs -o "size=$1" vlx-nbd-test "$2" 2> mount.err; then
    echo "$case_name: skipped: cannot mount a tmpfs: $(cat mount.err)" >&2
    exit 0
  fi
  mounted="$mounted $2"
}

# Fills the file system of DIR with FILE until it has no room left.
fill_fs() {
  dd if=/dev/zero of="$1/$2" bs=1M 2> /dev/null || true
  sync
  [ "$(df --output=avail -B1 "$1" | tail -1)" -lt 1048576 ] || fail "the file system did not fill"
}

# The golden card's NAND bytes: its media file's size.
card_bytes=2264924160

# The media file's checksum.
media_sum() {
  sha256sum "$1" | cut -d' ' -f1
}

# Fails the case with a message.
fail() {
  echo "$case_name: $*" >&2
  exit 1
}

# A normal start logs no error line: none says "error", "failed" or
# "already locked", but for the true lines of new media (the factory step
# that loads the module without a LEB map, and the one refused attach that
# shows the card was never formatted).
check_clean_log() {
  # What the start printed, on both streams: its own lines only, none of
  # them reading like a failure.
  if cat "$1.out" "$1.err" | grep -i -E 'error|warn|fail|already locked'; then
    fail "a normal start printed a line that reads like a failure"
  fi
  grep -q "^vlx-nbd: serving vlxnbm0; the driver log is $work/$1.log\$" "$1.err" || fail "no start line"
  # The driver's log, beside them.
  if grep -v -F \
    -e 'Error: no LEB map found.' \
    -e 'Unable to read LEB map.  Disabling attach.' \
    -e 'Attempt to attach uninitialized Vortelix device.  Please run vlx-format.' \
    -e 'Failed to create device: Invalid argument (-22).' "$1.log" |
    grep -i -E 'error|failed|already locked'; then
    fail "a normal start logged an error line"
  fi
  # Every start (the check before nbdkit forks and the serving one)
  # attached the card once; the CPU time line ends each.
  awk '/Attach succeeded/ { n++ } /card models. CPU time/ { print n + 0; n = 0 }' "$1.log" > attaches.txt
  cat attaches.txt
  [ "$(wc -l < attaches.txt)" = 2 ] || fail "not two starts"
  [ "$(sort -u attaches.txt)" = 1 ] || fail "not exactly one attach per start"
}

# Fixture: formatted media in DIR with data written and a clean stop, whose
# log is then damaged so that the attach cannot recover it (-5): the
# erase block the last clean stop wrote its metadata to is overwritten.
damaged_log_media() {
  mkdir "$1"
  nbdkit -f -U - "$plugin" media="$1" log="$work/$1.fixture.log" \
    --run 'nbdsh -u "$uri" -c "h.pwrite(b\"\\xc3\" * 1048576, 0)"' 2> "$1.err" ||
    { cat "$1.err" >&2; fail "no fixture media"; }
  eb=$(sed -n 's/.*Writing metadata starting at EB \([0-9]*\) .*/\1/p' "$1.fixture.log" | tail -1)
  [ -n "$eb" ] || fail "the fixture's stop wrote no metadata"
  "$build/sim/nbd/vlx-nbd-media" damage "$1/card0.nand" "$eb"
}

# Fixture: media in DIR whose format was cut short: the card's power goes
# at its NAND array's 100th operation, in the format's erase pass (after
# its first header and erase-count records, before its stamp), and the
# host is then killed. A kill timed from outside could land after the
# format's stamp was on the card (a complete format on the media) or
# before its first header.
interrupted_format_media() {
  mkdir "$1" "$1.dev"
  "$build/sim/host/vlx-host" --serve --media "$1" --dev-dir "$1.dev" --log "$1.log" \
    --card-feature power-loss-at=100 2> "$1.err" &
  hp=$!
  bg_pids="$bg_pids $hp"
  n=0
  while [ ! -S "$1.dev/vxc0" ]; do
    n=$((n + 1))
    [ $n -lt 600 ] && kill -0 $hp || fail "the fixture's vlx-host did not serve"
    sleep 0.1
  done
  status=0
  VLX_DEV_DIR="$1.dev" timeout 120 "$build/src/util/vlx-format/vlx-format" -y "$1.dev/vxc0" > "$1.fmt" 2>&1 ||
    status=$?
  kill -9 $hp
  wait $hp 2>/dev/null || true
  [ "$status" != 0 ] && [ "$status" != 124 ] || fail "the fixture's format did not fail at the power loss: $(cat "$1.fmt")"
  grep -q "Format thread starting" "$1.log" || fail "the fixture's format did not start"
  grep -q "Format failed to save record" "$1.log" || fail "the power did not go in the format's erase pass"
  ! grep -q "format complete" "$1.log" || fail "the format ended before the power loss"
}

# A format=blank start on the media in DIR that its attach refuses with
# REASON: nbdkit exits non-zero before the client runs, names vxc0 and the
# error, formats nothing and leaves the media file as it was.
refused_start() {
  before=$(media_sum "$1/card0.nand")
  status=0
  nbdkit -f -U - "$plugin" media="$work/$1" log="$work/$1.start.log" format=blank --run 'touch ran' 2> "$1.start.err" ||
    status=$?
  cat "$1.start.err" >&2
  [ "$status" != 0 ] && [ ! -e ran ] || fail "$1: the card was served"
  grep -q -F "vxc0: attach failed: $2; the card holds data that could not be attached and was left as it is; see the driver log in $work/$1.start.log" "$1.start.err" ||
    fail "$1: no attach error line"
  ! grep -q "Format thread starting" "$work/$1.start.log" || fail "$1: the card was formatted"
  [ "$(media_sum "$1/card0.nand")" = "$before" ] || fail "$1: the media file changed"
}

# A file of random bytes: name, MiB.
random_image() {
  head -c "$(($2 * 1048576))" /dev/urandom > "$1"
}

# Crash consistency at the disk: nbdkit is killed (SIGKILL) at a random
# moment while an nbdsh client writes 4 KiB blocks, then serves the same media
# again and every block is read back against what the client saw. Each
# 512-byte sector names its block, sector and write and is filled with the
# write's low byte, so a torn sector or another block's data shows. Per
# kind (powercut_flush 0 and 1) three kill points, each on fresh media.
killed_server_writer() {
  cat > writer.py <<'EOF_WRITER'
import os, random, struct
blocks = int(os.environ["BLOCKS"])
rnd = random.Random(int(os.environ["SEED"]))
log = open(os.environ["LOG"], "w", buffering=1)
h.connect_unix(os.environ["SOCK"])
w = 0
try:
    while True:
        b = rnd.randrange(blocks)
        w += 1
        log.write("I %d %d\n" % (w, b))
        h.pwrite(b"".join(struct.pack("<8sQQQ", b"VLXKILL1", b, s, w) + bytes([w & 0xFF]) * 480 for s in range(8)),
                 b * 4096)
        log.write("W %d %d\n" % (w, b))
        if w % 250 == 0:
            h.flush()
            log.write("F %d\n" % w)
except nbd.Error as e:
    log.write("E %s\n" % e.string)
EOF_WRITER
  cat > verify.py <<'EOF_VERIFY'
import os, struct
log_path, blocks, every_ack = os.environ["LOG"], int(os.environ["BLOCKS"]), os.environ["EVERY_ACK"] == "1"
issued, acked, flushed = {}, {}, 0
for line in open(log_path):
    f = line.split()
    if f[0] == "I":
        issued.setdefault(int(f[2]), set()).add(int(f[1]))
    elif f[0] == "W":
        acked[int(f[1])] = int(f[2])
    elif f[0] == "F":
        flushed = int(f[1])
# The client writes one block at a time: every write up to a completed
# flush's number was acknowledged before that flush was sent.
need = {}
for w, b in acked.items():
    if every_ack or w <= flushed:
        need[b] = max(need.get(b, 0), w)
h.connect_unix(os.environ["SOCK"])
data = b"".join(h.pread(1048576, at) for at in range(0, blocks * 4096, 1048576))
bad, new, older, torn = [], 0, 0, 0
for b in range(blocks):
    seen = set()
    for s in range(8):
        sec = data[(b * 8 + s) * 512:(b * 8 + s + 1) * 512]
        if sec == bytes(512):
            w = 0
        else:
            magic, blk, sno, w = struct.unpack("<8sQQQ", sec[:32])
            if magic != b"VLXKILL1" or blk != b or sno != s or w not in issued.get(b, ()) or \
                    sec[32:] != bytes([w & 0xFF]) * 480:
                bad.append("block %d sector %d: garbage" % (b, s))
                continue
        if w < need.get(b, 0):
            bad.append("block %d sector %d: write %d, older than the durable write %d" % (b, s, w, need[b]))
        seen.add(w)
    if len(seen) > 1:
        torn += 1
    if need.get(b, 0) and seen and min(seen) > need[b]:
        new += 1
print("%d writes acknowledged, last completed flush after write %d, %d blocks must hold a write; "
      "%d blocks newer than that, %d torn at a sector boundary" % (len(acked), flushed, len(need), new, torn))
for m in bad[:20]:
    print(m)
if bad:
    raise SystemExit("%d sectors wrong" % len(bad))
EOF_VERIFY
}

killed_server_keeps_flushed_writes() {
  killed_server_writer
  blocks=2048
  for pf in 0 1; do
    for point in 1 2 3; do
      echo "powercut_flush=$pf, kill point $point"
      rm -rf media sock pid writer.log
      mkdir media
      nbdkit -f -U "$work/sock" -P "$work/pid" "$plugin" media="$work/media" powercut_flush=$pf \
        2> "$work/nbdkit-killed.err" &
      server=$!
      tries=0
      while [ ! -s pid ]; do
        tries=$((tries + 1))
        if [ $tries -gt 1200 ] || ! kill -0 $server 2> /dev/null; then
          cat "$work/nbdkit-killed.err" >&2
          echo "$case_name: nbdkit did not start" >&2
          return 1
        fi
        sleep 0.1
      done
      # The kill point: once the client has this many writes acknowledged.
      target=$(( $(od -An -N2 -tu2 /dev/urandom) % 1500 + 100 ))
      SOCK="$work/sock" LOG=writer.log BLOCKS=$blocks SEED=$((pf * 10 + point)) \
        nbdsh -c 'exec(open("writer.py").read())' &
      client=$!
      while [ "$(cat writer.log 2> /dev/null | grep -c '^W')" -lt $target ]; do
        if ! kill -0 $client 2> /dev/null; then
          cat "$work/nbdkit-killed.err" >&2
          echo "$case_name: the client ended before the kill" >&2
          return 1
        fi
        sleep 0.02
      done
      kill -KILL $server
      wait $server || true
      wait $client || true
      echo "killed after $(grep -c '^W' writer.log) acknowledged writes (target $target)"
      LOG=writer.log BLOCKS=$blocks EVERY_ACK=$pf
      export LOG BLOCKS EVERY_ACK
      serve powercut_flush=$pf --run 'SOCK="$unixsocket" nbdsh -c "exec(open(\"verify.py\").read())"' || return 1
    done
  done
}

case $case_name in
QemuImgConvertAndCompare)
  random_image image.raw 64
  serve --run 'qemu-img convert -n -f raw -O raw image.raw "$uri" &&
               qemu-img compare -f raw -F raw image.raw "$uri" > compare.out; r=$?; cat compare.out; exit $r'
  grep -q "Images are identical" compare.out
  ;;
NbdcopyToTheExportAndBack)
  random_image image.raw 64
  serve --run 'nbdcopy image.raw "$uri" && nbdcopy "$uri" back.raw'
  # The export is larger than the image: its first 64 MiB are the image.
  head -c 67108864 back.raw | cmp - image.raw
  ;;
FioRandomWritesVerified)
  serve --run 'fio --name=rw --ioengine=nbd --uri="$uri" --rw=randwrite --bs=4k --iodepth=16 --size=64m \
               --verify=crc32c --verify_fatal=1 --do_verify=1 --output=fio.out; r=$?; cat fio.out; exit $r'
  grep -q "err= 0" fio.out
  ;;
TwoCardsTwoExports)
  serve cards=2 --run 'nbdinfo --list --json "$uri" > list.json &&
    nbdsh -c "
import json
exports = json.load(open(\"list.json\"))[\"exports\"]
names = sorted(e[\"export-name\"] for e in exports)
assert len(names) == 2, names
sizes = set(e[\"export-size\"] for e in exports)
assert len(sizes) == 1 and sizes.pop() > 0, exports
handles = []
for i, name in enumerate(names):
    h = nbd.NBD()
    h.set_export_name(name)
    h.connect_unix(\"$unixsocket\")
    handles.append(h)
for i, h in enumerate(handles):
    h.pwrite(bytes([0x31 + i]) * 65536, 1048576)
for i, h in enumerate(handles):
    assert h.pread(65536, 1048576) == bytes([0x31 + i]) * 65536, i
"'
  ;;
TrimMapAndUnalignedRead)
  serve --run 'nbdsh -u "$uri" -c "
h.pwrite(b\"\\xab\" * 1048576, 0)
assert h.can_trim()
h.trim(262144, 262144)
assert h.pread(262144, 262144) == bytes(262144)
assert h.pread(4096, 0) == b\"\\xab\" * 4096
h.set_strict_mode(0)
try:
    h.pread(1000, 3)
    raise SystemExit(\"an unaligned read succeeded\")
except nbd.Error as e:
    assert e.errno == \"EINVAL\" or e.errnum == 22, (e.string, e.errno)
assert h.pread(4096, 0) == b\"\\xab\" * 4096
" && nbdinfo --map "$uri" > map.out'
  cat map.out
  # The trimmed run is a hole that reads zeros; the written run around it is data.
  grep -Eq '^ *262144 +262144 +3 +hole,zero' map.out
  grep -Eq '^ *0 +262144 +0 +data' map.out
  ;;
MediaSurvivesARestart)
  random_image image.raw 8
  serve --run 'qemu-img convert -n -f raw -O raw image.raw "$uri"'
  serve --run 'qemu-img compare -f raw -F raw image.raw "$uri" > compare.out; r=$?; cat compare.out; exit $r'
  grep -q "Images are identical" compare.out
  ;;
FormatsOnlyANeverFormattedCard)
  # One row per kind of media before the start.
  # none (new directory), format=blank: formatted, attached, reads zeros.
  mkdir fresh
  nbdkit -f -U - "$plugin" media="$work/fresh" log="$work/fresh.log" format=blank --run 'nbdsh -u "$uri" -c "
assert h.pread(1048576, 0) == bytes(1048576)
h.pwrite(b\"\\x5a\" * 65536, 4194304)
"' 2> fresh.err || { cat fresh.err >&2; fail "new media were not formatted and attached"; }
  grep -q "format complete" fresh.log || fail "no format on new media"
  # formatted, written, clean stop, format=blank: attached, not formatted again.
  nbdkit -f -U - "$plugin" media="$work/fresh" log="$work/again.log" format=blank --run 'nbdsh -u "$uri" -c "
assert h.pread(65536, 4194304) == b\"\\x5a\" * 65536
"' 2> again.err || { cat again.err >&2; fail "a formatted card did not read back"; }
  ! grep -q "format complete" again.log || fail "a formatted card was formatted again"
  # formatted, written, log damaged (the attach gives -5), format=blank:
  # nbdkit exits non-zero before the client runs, names vxc0 and the
  # error, and leaves the media file as it was.
  damaged_log_media damaged
  refused_start damaged "Input/output error (-5)"
  # interrupted format, format=blank: non-zero, not formatted, unchanged.
  # The killed host's leftovers are the kill's: a plain open and close of
  # the card model lets them settle before the checksum.
  interrupted_format_media cut
  "$build/sim/nbd/vlx-nbd-media" open-close "$work/cut/card0.nand"
  refused_start cut "Invalid argument (-22)"
  # none, format=never: no exposed disk, nothing formatted.
  mkdir never
  status=0
  nbdkit -f -U - "$plugin" media="$work/never" log="$work/never.log" format=never --run 'touch ran' 2> never.err ||
    status=$?
  cat never.err >&2
  [ "$status" != 0 ] || fail "format=never on new media started"
  [ ! -e ran ] || fail "the client ran"
  grep -q -F "vxc0: attach failed: Invalid argument (-22); the card was not formatted; see the driver log in $work/never.log" never.err ||
    fail "no attach error line"
  ! grep -q "Format thread starting" never.log || fail "format=never formatted"
  # LEB map present (the run above wrote it), never formatted, format=blank:
  # formatted and attached.
  nbdkit -f -U - "$plugin" media="$work/never" log="$work/map.log" format=blank --run 'nbdinfo "$uri" > /dev/null' \
    2> map.err ||
    { cat map.err >&2; fail "a never-formatted card with its LEB map was not formatted"; }
  grep -q "format complete" map.log || fail "no format"
  ! grep -q "new media, writing its factory LEB map" map.err || fail "the LEB map was written again"
  ;;
StartUpFailuresAreReported)
  # Cause by mode: each start fails before the client could run, non-zero,
  # with the cause on stderr; the background form leaves no socket or pid
  # file; --run ends well inside its limit without running its command.
  mkdir ro held busy
  make_unwritable "$work/ro"
  : > held/card0.nand
  damaged_log_media damaged
  # The control-device directory is checked before the media: a refused
  # one leaves no media file and the error is the start's one line.
  for cause in unwritable bogus_param in_use damaged_log dev_missing dev_unwritable dev_in_use; do
    case $cause in
    unwritable) keys="media=$work/ro"; why="media file $work/ro/card0.nand cannot be opened" ;;
    bogus_param) keys="media=$work/media param=bogus_param=1"; why="unknown parameter 'bogus_param'" ;;
    in_use) keys="media=$work/held"; why="media file $work/held/card0.nand is in use by another process" ;;
    damaged_log) keys="media=$work/damaged"; why="vxc0: attach failed: Input/output error (-5)" ;;
    dev_missing) keys="media=$work/media dev-dir=$work/nodev"
      why="cannot serve control devices in $work/nodev: No such file or directory" ;;
    dev_unwritable) keys="media=$work/media dev-dir=$work/ro"; why="cannot serve control devices in $work/ro: " ;;
    dev_in_use) keys="media=$work/media dev-dir=$work/busy"
      why="control-device directory $work/busy is in use by another process" ;;
    esac
    for mode in background foreground run; do
      rm -f sock sock.pid ran
      status=0
      # The in-use file is held by another process for the start's time.
      holder=
      [ $cause = in_use ] && holder="flock -n $work/held/card0.nand"
      [ $cause = dev_in_use ] && holder="flock -n $work/busy"
      case $mode in
      background) $holder nbdkit -U "$work/sock" --pidfile "$work/sock.pid" "$plugin" $keys 2> err || status=$? ;;
      foreground) $holder timeout 120 nbdkit -f -U "$work/sock" "$plugin" $keys 2> err || status=$? ;;
      run) $holder timeout 120 nbdkit -U - "$plugin" $keys --run 'touch ran; nbdinfo "$uri"' 2> err || status=$? ;;
      esac
      cat err >&2
      [ "$status" != 0 ] || fail "$cause/$mode: exit 0"
      [ "$status" != 124 ] || fail "$cause/$mode: still running at the limit"
      grep -q -F "$why" err || fail "$cause/$mode: stderr does not say: $why"
      [ ! -e ran ] || fail "$cause/$mode: the command ran"
      if [ $mode = background ]; then
        [ ! -e sock ] || fail "$cause/$mode: a socket was left"
        [ ! -e sock.pid ] || fail "$cause/$mode: a pid file was left"
      fi
      case $cause in
      dev_*)
        [ "$(wc -l < err)" = 1 ] || fail "$cause/$mode: not one line on stderr"
        [ ! -e media/card0.nand ] || fail "$cause/$mode: a media file was made"
        [ ! -e nodev ] && [ -z "$(ls -A busy)" ] && [ -z "$(ls -A ro)" ] ||
          fail "$cause/$mode: something was made in a directory"
        ;;
      esac
    done
  done
  ;;
MediaLockAcrossOpeners)
  host="$build/sim/host/vlx-host"
  random_image image.raw 1
  serve_bg "$work/s1" media="$work/media" || fail "the first server did not start"
  nbdcopy image.raw "nbd+unix:///?socket=$work/s1"
  before=$(media_sum media/card0.nand)
  # vlx-host --once on the served media: refused, exit 1.
  status=0
  "$host" --once --media "$work/media" 2> host.err || status=$?
  cat host.err >&2
  [ "$status" = 1 ] || fail "vlx-host on served media exited $status"
  grep -q "media file $work/media/card0.nand is in use by another process" host.err || fail "no in-use line"
  # A second nbdkit, background and --run: refused before it forks.
  status=0
  serve_bg "$work/s2" media="$work/media" || status=$?
  [ "$status" != 0 ] && [ ! -e s2 ] && [ ! -e s2.pid ] || fail "a second background server started"
  status=0
  timeout 120 nbdkit -U - "$plugin" media="$work/media" --run 'touch ran' 2> run.err || status=$?
  [ "$status" != 0 ] && [ "$status" != 124 ] && [ ! -e ran ] || fail "a second --run server started"
  grep -q "is in use by another process" run.err || fail "no in-use line from the second --run server"
  # The first still serves its data.
  nbdcopy "nbd+unix:///?socket=$work/s1" back.raw
  head -c 1048576 back.raw | cmp - image.raw || fail "the export lost its data"
  # Killed, it leaves the file free: a restart serves the data again.
  kill -9 "$(cat s1.pid)"
  while kill -0 "$(cat s1.pid)" 2>/dev/null; do sleep 0.1; done
  rm -f s1 s1.pid
  nbdkit -f -U - "$plugin" media="$work/media" --run 'nbdinfo "$uri" > /dev/null' ||
    fail "no restart after SIGKILL"
  # Two vlx-host --serve on one media directory: the second exits 1.
  mkdir dev1 dev2 hm
  "$host" --serve --media "$work/hm" --dev-dir "$work/dev1" --log "$work/h1.log" 2> h1.err &
  h1=$!
  bg_pids="$bg_pids $h1"
  while [ ! -S dev1/vxc0 ]; do kill -0 $h1 || fail "the first vlx-host ended"; sleep 0.1; done
  status=0
  "$host" --serve --media "$work/hm" --dev-dir "$work/dev2" --log "$work/h2.log" 2> h2.err || status=$?
  cat h2.err >&2
  [ "$status" = 1 ] || fail "the second vlx-host --serve exited $status"
  grep -q "is in use by another process" h2.err || fail "no in-use line from the second vlx-host"
  [ ! -e dev2/vxc0 ] || fail "the second vlx-host served"
  kill -TERM $h1
  wait $h1 || fail "the first vlx-host did not unload cleanly"
  ;;
BlockSizesAndUnalignedRequests)
  serve --run 'nbdinfo --json "$uri" > info.json &&
    nbdsh -u "$uri" -c "h.pwrite(bytes(range(256)) * 16, 0)"'
  grep -q '"block_size_minimum": 512,' info.json || fail "minimum block size"
  grep -q '"block_size_preferred": 4096,' info.json || fail "preferred block size"
  grep -q '"block_size_maximum": 33554432,' info.json || fail "maximum block size"
  # An unaligned read gets EINVAL (TrimMapAndUnalignedRead); through the
  # blocksize filter it is served from whole blocks.
  nbdkit -f -U - --filter=blocksize "$plugin" media="$work/media" --run 'nbdsh -u "$uri" -c "
h.set_strict_mode(0)
assert h.pread(100, 7) == (bytes(range(256)) * 16)[7:107]
"' || fail "the read through the blocksize filter"
  ;;
ControlDevicesOfTheExport)
  mkdir dev
  random_image image.raw 1
  serve_bg "$work/s" media="$work/media" dev-dir="$work/dev" || fail "no start"
  # The serving start runs after nbdkit went to the background.
  n=0
  while [ ! -S dev/vxc0 ]; do
    n=$((n + 1))
    [ $n -lt 600 ] || fail "no control device served"
    sleep 0.1
  done
  nbdcopy image.raw "nbd+unix:///?socket=$work/s"
  VLX_DEV_DIR="$work/dev" "$build/src/util/vlx-status/vlx-status" > status.out 2>&1 || { cat status.out; fail "vlx-status"; }
  cat status.out
  grep -q "Attached" status.out || fail "vlx-status does not show the module attached"
  grep -q "1.00 GB" status.out || fail "vlx-status does not show 1.00 GB"
  nbdcopy "nbd+unix:///?socket=$work/s" back.raw
  head -c 1048576 back.raw | cmp - image.raw || fail "the data changed"
  # While a client holds the export open the detach is refused as busy,
  # and the client still reads its data.
  detach="$build/src/util/vlx-detach/vlx-detach"
  detach="$detach" VLX_DEV_DIR="$work/dev" nbdsh -u "nbd+unix:///?socket=$work/s" -c '
import os, subprocess
r = subprocess.run([os.environ["detach"], os.environ["VLX_DEV_DIR"] + "/vxc0"], capture_output=True, text=True)
print(r.returncode, r.stdout, r.stderr)
assert r.returncode != 0, "the detach went ahead under an open client"
assert "device busy" in r.stderr, r.stderr
assert h.pread(1048576, 0) == open("image.raw", "rb").read(), "the data changed"
' || fail "vlx-detach was not refused as busy while a client held the export"
  # The hold goes with the last client (its close reaches the server just
  # after the client exits). The server's own stderr is gone once nbdkit is
  # in the background: a refusal that stays shows the driver's log.
  n=0
  until VLX_DEV_DIR="$work/dev" "$detach" "$work/dev/vxc0" > detach.out 2>&1; do
    n=$((n + 1))
    [ $n -lt 100 ] || {
      cat detach.out
      tail -n 40 "$work/media/vlx-nbd.log"
      fail "the detach stayed refused after the client closed"
    }
    sleep 0.1
  done
  cat detach.out
  stop_bg "$work/s"
  [ -z "$(ls -A dev)" ] || fail "sockets left after the unload: $(ls -A dev)"
  ;;
NormalStartLogsNoError)
  nbdkit -f -U - "$plugin" media="$work/media" log="$work/fresh.log" --run 'nbdinfo "$uri" > /dev/null' \
    > fresh.out 2> fresh.err || { cat fresh.err >&2; fail "no start on new media"; }
  check_clean_log fresh
  nbdkit -f -U - "$plugin" media="$work/media" log="$work/formatted.log" --run 'nbdinfo "$uri" > /dev/null' \
    > formatted.out 2> formatted.err || { cat formatted.err >&2; fail "no start on formatted media"; }
  ! grep -q "Attempt to attach uninitialized" formatted.log || fail "a formatted card's attach was refused"
  check_clean_log formatted
  # With the module's own attach asked for, the plugin waits for it and
  # attaches nothing more.
  nbdkit -f -U - "$plugin" media="$work/media" log="$work/auto.log" param=auto_attach=1 \
    --run 'nbdinfo "$uri" > /dev/null' > auto.out 2> auto.err || { cat auto.err >&2; fail "no start with auto_attach=1"; }
  check_clean_log auto
  # Without log= the driver's log is beside the media.
  nbdkit -f -U - "$plugin" media="$work/media" --run 'nbdinfo "$uri" > /dev/null' 2> beside.err ||
    { cat beside.err >&2; fail "no start with the default log"; }
  grep -q "^vlx-nbd: serving vlxnbm0; the driver log is $work/media/vlx-nbd.log\$" beside.err || fail "no start line"
  grep -q "Attach succeeded" "$work/media/vlx-nbd.log" || fail "no driver log beside the media"
  ;;
KilledServerKeepsFlushedWrites)
  killed_server_keeps_flushed_writes
  ;;
DetachAndAttachUnderTheExport)
  # nbdkit serves the card and its control device. A second server of the
  # directory is refused. The module is detached under the export and
  # attached again, once as it was and once after the sure-erase sequence:
  # meanwhile a new client is refused and nbdkit keeps serving; after the
  # attach the export serves the card again under its name, without a
  # restart.
  tools="$build/src/util"
  mkdir dev
  random_image image.raw 1
  nbdkit -f -U "$work/s" -P "$work/s.pid" "$plugin" media="$work/media" dev-dir="$work/dev" 2> served.err &
  server=$!
  bg_pids="$bg_pids $server"
  n=0
  while [ ! -S dev/vxc0 ]; do
    n=$((n + 1))
    [ $n -lt 1200 ] && kill -0 $server 2> /dev/null || { cat served.err >&2; fail "no control device served"; }
    sleep 0.1
  done
  uri="nbd+unix:///vlxnbm0?socket=$work/s"
  size=$(nbdinfo --size "$uri")
  nbdcopy image.raw "$uri"
  node=$(stat -c %i dev/vxc0)
  status=0
  "$build/sim/host/vlx-host" --serve --dev-dir "$work/dev" 2> host.err || status=$?
  cat host.err >&2
  [ "$status" = 1 ] || fail "a second server of the directory exited $status"
  grep -q -F "control-device directory $work/dev is in use by another process" host.err || fail "no in-use line"
  [ "$(stat -c %i dev/vxc0)" = "$node" ] || fail "the export's control device was replaced"
  for round in attach sure_erase; do
    # The detach goes once the last client's close has reached the server.
    n=0
    until VLX_DEV_DIR="$work/dev" "$tools/vlx-detach/vlx-detach" vxc0 > detach.out 2>&1; do
      n=$((n + 1))
      [ $n -lt 100 ] || { cat detach.out >&2; fail "$round: the detach stayed refused"; }
      sleep 0.1
    done
    status=0
    nbdinfo --size "$uri" > /dev/null 2> refused.err || status=$?
    cat refused.err >&2
    [ "$status" != 0 ] || fail "$round: a client of the detached module was served"
    grep -q "vlxnbm0" refused.err || fail "$round: the client's error does not name the export"
    kill -0 $server 2> /dev/null || { cat served.err >&2; fail "$round: nbdkit ended after the detach"; }
    grep -q "vlxnbm0: the module vxc0 is detached" served.err || fail "$round: no line naming the detached module"
    if [ $round = sure_erase ]; then
      VLX_DEV_DIR="$work/dev" "$tools/vlx-sure-erase/vlx-sure-erase" -y vxc0 || fail "the sure-erase failed"
    fi
    VLX_DEV_DIR="$work/dev" "$tools/vlx-attach/vlx-attach" vxc0 || fail "$round: the attach failed"
    [ "$(nbdinfo --size "$uri")" = "$size" ] || fail "$round: the export's size changed"
    case $round in
    attach) want='open("image.raw", "rb").read()' ;;
    sure_erase) want='bytes(1048576)' ;;
    esac
    nbdsh -u "$uri" -c "
assert h.pread(1048576, 0) == $want, 'the card read back wrong after the attach'
h.pwrite(b'\\x77' * 65536, 2097152)
assert h.pread(65536, 2097152) == b'\\x77' * 65536
" || fail "$round: the export did not serve the card again"
  done
  kill -TERM $server
  status=0
  wait $server || status=$?
  cat served.err >&2
  [ "$status" = 0 ] || fail "nbdkit exited $status"
  ! grep -q "driver fault flagged" served.err || fail "the simulated host flagged a driver fault"
  [ -z "$(ls -A dev)" ] || fail "nodes left after the unload: $(ls -A dev)"
  ;;
ShortMediaFileIsRefusedUntouched)
  # A used media file cut short: vlx-host --once and the plugin's start
  # refuse it with the line and a non-zero exit, and leave it as it was.
  host="$build/sim/host/vlx-host"
  serve --run 'nbdsh -u "$uri" -c "h.pwrite(b\"\\xa5\" * 1048576, 0); h.flush()"'
  truncate -s 1073741824 media/card0.nand
  before=$(media_sum media/card0.nand)
  line="media file $work/media/card0.nand is smaller than the card (1073741824 of $card_bytes bytes)"
  status=0
  "$host" --once --media "$work/media" 2> host.err || status=$?
  cat host.err >&2
  no_signal "vlx-host" "$status"
  [ "$status" != 0 ] || fail "vlx-host served a short media file"
  grep -q -F "$line" host.err || fail "vlx-host does not say: $line"
  status=0
  timeout 300 nbdkit -U - "$plugin" media="$work/media" --run 'touch ran' 2> start.err || status=$?
  cat start.err >&2
  no_signal "nbdkit" "$status"
  [ "$status" != 0 ] && [ "$status" != 124 ] && [ ! -e ran ] || fail "the plugin served a short media file"
  grep -q -F "$line" start.err || fail "the plugin does not say: $line"
  [ "$(stat -c %s media/card0.nand)" = 1073741824 ] || fail "the short file was resized"
  [ "$(media_sum media/card0.nand)" = "$before" ] || fail "the short file changed"
  # A missing file is a new card's: created and served.
  rm media/card0.nand
  serve --run 'nbdinfo "$uri" > /dev/null'
  [ "$(stat -c %s media/card0.nand)" -ge $card_bytes ] || fail "no media file made for a new card"
  ;;
FullFileSystemKeepsTheReservedCard)
  # A card served for real: its whole room reserved at the start.
  unset VLX_MEDIA_RESERVE
  # A card on a file system with room for its reservation only: another
  # file then fills it, and writes and flushes go on and read back, as
  # the card's bytes were reserved at the start.
  small_fs $((card_bytes + 16 * 1048576)) "$work/fs"
  random_image image.raw 8
  status=0
  nbdkit -f -U - "$plugin" media="$work/fs" --run '
    nbdinfo "$uri" > /dev/null || exit 10
    dd if=/dev/zero of="'"$work"'/fs/filler" bs=1M 2> /dev/null; sync
    [ "$(df --output=avail -B1 "'"$work"'/fs" | tail -1)" -lt 1048576 ] || exit 11
    nbdcopy image.raw "$uri" || exit 12
    nbdsh -u "$uri" -c "h.flush()" || exit 13
    nbdcopy "$uri" - | head -c 8388608 | cmp - image.raw || exit 14
  ' 2> full.err || status=$?
  cat full.err >&2
  no_signal "nbdkit on a full file system" "$status"
  [ "$status" = 0 ] || fail "writes on the full file system failed (step $status)"
  # The data stayed: served again (the filler still there), it reads back.
  status=0
  nbdkit -f -U - "$plugin" media="$work/fs" --run 'nbdcopy "$uri" - | head -c 8388608 | cmp - image.raw' \
    2> again.err || status=$?
  cat again.err >&2
  no_signal "nbdkit again" "$status"
  [ "$status" = 0 ] || fail "the data written on the full file system did not read back"
  ;;
OldSparseFileOnAFullFileSystemIsRefused)
  # A card served for real: its whole room reserved at the start.
  unset VLX_MEDIA_RESERVE
  # A media file made before space was reserved (sparse, its holes never
  # allocated) on a file system that has no room for them: the start is
  # refused with the line naming the file, the bytes needed and free.
  small_fs $((64 * 1048576)) "$work/fs"
  truncate -s $card_bytes "$work/fs/card0.nand"
  printf '\001' | dd of="$work/fs/card0.nand" bs=1 seek=4096 conv=notrunc 2> /dev/null
  fill_fs "$work/fs" filler
  before=$(media_sum "$work/fs/card0.nand")
  for mode in run background; do
    rm -f sock sock.pid ran
    status=0
    case $mode in
    run) timeout 300 nbdkit -U - "$plugin" media="$work/fs" --run 'touch ran' 2> err || status=$? ;;
    background) timeout 300 nbdkit -U "$work/sock" --pidfile "$work/sock.pid" "$plugin" media="$work/fs" 2> err || status=$? ;;
    esac
    cat err >&2
    no_signal "nbdkit $mode" "$status"
    [ "$status" != 0 ] && [ "$status" != 124 ] && [ ! -e ran ] && [ ! -e sock.pid ] || fail "$mode: the card was served"
    grep -q -E "media file $work/fs/card0.nand needs [0-9]+ bytes more on its file system to reserve the card's $card_bytes, and [0-9]+ are free" err ||
      fail "$mode: no line naming the file, the bytes needed and free"
  done
  status=0
  "$build/sim/host/vlx-host" --once --media "$work/fs" 2> host.err || status=$?
  cat host.err >&2
  no_signal "vlx-host" "$status"
  [ "$status" != 0 ] || fail "vlx-host served the sparse file"
  grep -q "needs [0-9]* bytes more" host.err || fail "vlx-host does not say what is needed"
  [ "$(media_sum "$work/fs/card0.nand")" = "$before" ] || fail "the refused file changed"
  ;;
RemovedMediaDirectoryWhileServed)
  # The media directory goes while a client writes: I/O goes on through
  # the open file, and the stop says the file is gone.
  random_image image.raw 4
  status=0
  nbdkit -f -U - "$plugin" media="$work/media" --run '
    nbdcopy image.raw "$uri" || exit 10
    rm -rf "'"$work"'/media"
    nbdsh -u "$uri" -c "h.pwrite(b\"\\x3c\" * 65536, 8388608); h.flush()" || exit 11
    nbdcopy "$uri" - | head -c 4194304 | cmp - image.raw || exit 12
    nbdsh -u "$uri" -c "assert h.pread(65536, 8388608) == b\"\\x3c\" * 65536" || exit 13
  ' 2> removed.err || status=$?
  cat removed.err >&2
  no_signal "nbdkit" "$status"
  [ "$status" = 0 ] || fail "I/O after the directory went failed (step $status)"
  grep -q -F "media file $work/media/card0.nand no longer names the card's file" removed.err ||
    fail "the stop did not say the media file is gone"
  ;;
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
