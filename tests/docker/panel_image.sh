#!/usr/bin/env bash
# panel_image.sh <socket> <brenmoor binary> <repo:tag>: imports an image holding busybox and the
# built panel program (with the shared libraries it loads) at /app/brenmoor, its entrypoint.
set -euo pipefail
sock=$1 bin=$2 ref=$3
work=$(mktemp -d /tmp/brenmoor-panel-image-XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/rootfs
mkdir -p "$root/bin" "$root/app/backups" "$root/tmp" "$root/etc"
cp /usr/bin/busybox "$root/bin/busybox"
for a in sh sleep cat ls echo true; do ln -s busybox "$root/bin/$a"; done
cp "$bin" "$root/app/brenmoor"
for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
tar -C "$root" -cf "$work/image.tar" .
repo=${ref%:*} tag=${ref##*:}
out=$(curl -sS --unix-socket "$sock" -X POST -H 'Content-Type: application/x-tar' --data-binary "@$work/image.tar" \
  "http://localhost/v1.41/images/create?fromSrc=-&repo=$repo&tag=$tag&changes=ENTRYPOINT%20%5B%22%2Fapp%2Fbrenmoor%22%5D")
case $out in *'"error"'*) echo "$out" >&2; exit 1 ;; esac
