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
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
