#!/bin/sh
# One NBD case: its clients run under nbdkit -U - with the plugin, in a
# temporary directory that holds the media and the images.
#
#   nbd_case.sh CASE PLUGIN
set -eu
# nbdsh runs the python3 first on the PATH; its nbd module is Debian's.
PATH=/usr/bin:/bin:$PATH
export PATH
case_name=$1
plugin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vlx-nbd-XXXXXX")
trap 'rm -rf "$work"' EXIT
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
KilledServerKeepsFlushedWrites)
  killed_server_keeps_flushed_writes
  ;;
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
