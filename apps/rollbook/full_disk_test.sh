#!/usr/bin/env bash
# A store on a nearly full disk opens again once a little space is free, and
# on a full one it says what failed. Needs a small file system of its own
# (a tmpfs, mounted as root); skipped (77) where none can be mounted.
set -u
initdb=$1
rollbook=$2
tmp=$(mktemp -d)
disk=$tmp/disk
mkdir "$disk"
cleanup() { umount "$disk" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$tmp/out" 2>/dev/null; exit 1; }
mount -t tmpfs -o size=40m tabulo-full-disk "$disk" 2>/dev/null || { echo "cannot mount a tmpfs: skipped"; exit 77; }

"$initdb" --home "$disk/home" >"$tmp/out" 2>&1 || fail "rollbook-initdb on the small disk"
# Fill the disk until 4 MiB are left (the temporary tablespace takes 3 at the start): the store must still open.
avail=$(df -k --output=avail "$disk" | tail -1)
fallocate -l $(((avail - 4 * 1024) * 1024)) "$disk/filler" || fail "cannot fill the disk"
"$rollbook" --home "$disk/home" classes >"$tmp/out" 2>&1 || fail "the store does not open with 4 MiB free"

# Nothing left: the start fails, and the message says why.
rm "$disk/filler"
avail=$(df -k --output=avail "$disk" | tail -1)
fallocate -l $((avail * 1024)) "$disk/filler" 2>/dev/null
dd if=/dev/zero of="$disk/rest" bs=4k 2>/dev/null
rm -f "$disk/home/Locale/mysql/data/ibtmp1"
"$rollbook" --home "$disk/home" classes >"$tmp/out" 2>&1 && fail "opened on a full disk"
grep -q "^rollbook: cannot open the store under $disk/home: .*did not start: .*No space left on device" "$tmp/out" ||
    fail "the failure does not say what failed"
echo ok
