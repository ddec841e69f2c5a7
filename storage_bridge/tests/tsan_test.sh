#!/bin/sh
# Builds the bridge and the model client library with ThreadSanitizer in a build
# directory of their own and runs the callback stress driver. Rebuilds only what changed.
set -eu
src="$KX_SOURCE_DIR"
out="$KX_BUILD_DIR/tsan-bridge"
cxx="${CXX:-c++}"
mkdir -p "$out"

probe="$out/probe"
if ! printf 'int main(){return 0;}\n' | "$cxx" -fsanitize=thread -x c++ - -o "$probe" 2>/dev/null ||
   ! "$probe" >/dev/null 2>&1; then
    echo "ThreadSanitizer is not usable here" >&2
    exit 77
fi

flags="-std=gnu++20 -O1 -g -fsanitize=thread -fPIC \
  -I$src/storage_bridge -I$src/common/include -I$KX_BUILD_DIR/common/include"

# object: rebuild when the source or any bridge header is newer
newest_header=$(ls -t "$src"/storage_bridge/*.h | head -n 1)
compile() {
    obj="$out/$(basename "$1" .cpp).o"
    obj="${obj%.cc}.o"
    if [ ! -f "$obj" ] || [ "$1" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then
        $cxx $flags -c "$1" -o "$obj"
    fi
}
pids=""
for f in "$src"/storage_bridge/*.cpp "$src/storage_bridge/tests/tsan_stress.cc"; do
    compile "$f" &
    pids="$pids $!"
done
for p in $pids; do wait "$p"; done

lib="$out/standins/libdpsvlink.so"
mkdir -p "$out/standins"
newest_model=$(ls -t "$src"/standins/dpsvlink/*.cc "$src"/standins/dpsvlink/*.h | head -n 1)
if [ ! -f "$lib" ] || [ "$newest_model" -nt "$lib" ]; then
    $cxx $flags -shared "$src"/standins/dpsvlink/*.cc -o "$lib" -pthread
fi
$cxx -fsanitize=thread "$out"/*.o -o "$out/tsan_stress" -ldl -pthread

TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" "$out/tsan_stress" "$out/standins"
