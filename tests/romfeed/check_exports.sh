#!/bin/sh
# libromfeed.so exports exactly its five functions.
#   check_exports.sh LIBRARY
set -eu
expected="FlashWrite
downloadBootFile
downloadFPGAFile
downloadFile
downloadFileEx"
actual=$(nm -D --defined-only --format=just-symbols "$1" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:" >&2
  echo "$actual" >&2
  exit 1
fi
echo "five exports, nothing else"
