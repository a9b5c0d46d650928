#!/bin/bash
# What a caller of the installed libraries sees: installs the build into a
# scratch prefix, compiles each installed header on its own in C99 and C++
# with warnings as errors, builds the example through pkg-config and through
# the CMake package, and runs both against an empty simulator folder.
#   check_callers.sh BUILD_DIR LIBDIR EXAMPLES_DIR [CALLER_FLAGS]
# CALLER_FLAGS: compiler and linker flags for the example (the sanitizers of a
# sanitized build).
set -euo pipefail
build=$1 libdir=$2 examples=$3 caller_flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

cflags=$(pkg-config --cflags romfeed)
[ "$(pkg-config --modversion romfeed)" = "$(pkg-config --modversion meterio)" ]
for header in romfeed.h meterio.h platform/window.h; do
  printf '#include <%s>\nint main(void) { return 0; }\n' "$header" >"$work/one.c"
  gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only $cflags "$work/one.c"
  cp "$work/one.c" "$work/one.cpp"
  g++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only $cflags "$work/one.cpp"
done
echo "headers compile alone in C99 and C++17"

export LD_LIBRARY_PATH=$prefix/$libdir METERIO_TRANSPORTS=sim METERIO_SIM_DIR=$work/sim
mkdir -p "$work/sim"
run_empty() {
  local status=0 output
  output=$("$1" 2>&1) || status=$?
  if [ "$status" -ne 4 ] || [[ $output != *"no instrument found"* ]]; then
    echo "$1: status $status: $output" >&2
    exit 1
  fi
}

cp -r "$examples" "$work/make"
make -s -C "$work/make" CC="gcc $caller_flags" >/dev/null
run_empty "$work/make/romfeed-example"
echo "example built with pkg-config and run"

cmake -S "$examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$caller_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$caller_flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
run_empty "$work/cmake/romfeed-example"
echo "example built with find_package(Tidewell) and run"

# A component that does not exist is refused.
mkdir -p "$work/wrong"
cat >"$work/wrong/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(Wrong LANGUAGES C)
find_package(Tidewell REQUIRED COMPONENTS nosuchpart)
CMAKE
if cmake -S "$work/wrong" -B "$work/wrong/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  echo "find_package accepted an unknown component" >&2
  exit 1
fi
