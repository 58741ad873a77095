#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds the example host
# program against it twice, with CMake's package and with pkg-config, and
# runs both.
#   check.sh <build dir> <source dir> <work dir> <extra compiler flags>
set -euo pipefail
build=$1 src=$2 work=$3 flags=${4:-}
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libtabulo-digest.so' | head -1)")
unset LD_LIBRARY_PATH

# An installed program finds its libraries through its run path, also after
# the whole prefix has moved.
"$prefix/bin/rollbook-initdb" --version | grep -q '^rollbook-initdb [0-9]'

# What an operator needs: schemas, commented sample settings, the unit.
share=$prefix/share/tabulo
for f in userinfo.sql reviv.sql Locale/ipconfig.ini Locale/ServerDB.ini Locale/Mailpost.ini \
    Locale/SystemConfig.ini README.md; do
    test -s "$share/$f"
done
grep -q "^ExecStart=$prefix/bin/resource-server " "$share/resource-server.service"
# systemd's own check of the unit (syntax, the program it starts), where the
# tool is present.
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$share/resource-server.service"
fi
mv "$prefix" "$work/moved" && prefix=$work/moved && libdir=${libdir/\/prefix\//\/moved\/}
"$prefix/bin/rollbook-initdb" --home "$work/home" >/dev/null
test -f "$work/home/Locale/mysql/mysql.ini"
echo "installed program: runs from a moved prefix"

cmake -S "$src/examples/host-cmake" -B "$work/cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
out=$("$work/cmake/host_example")
echo "cmake host: $out"
[[ $out =~ ^[0-9A-Z]{20}\ FCDB7AF9A9FFBF18E12597111EDFEDB3$ ]]
compgen -G "$work/cmake/host_example_LOG/*/USER*.txt" >/dev/null

mkdir -p "$work/pc"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$src/examples/host-cmake/main.cc" -o "$work/pc/host_example" \
    $(pkg-config --cflags --libs tabulo-digest tabulo-chronicle tabulo-toolbelt) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tabulo-digest)"
out=$("$work/pc/host_example")
echo "pkg-config host: $out"
[[ $out =~ ^[0-9A-Z]{20}\ FCDB7AF9A9FFBF18E12597111EDFEDB3$ ]]

# A host of several libraries whose own dependencies (vault, depot, mailpost,
# ...) it does not name: the libraries find those through their run path.
cmake -S "$src/examples/host-multi" -B "$work/multi" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/multi" >/dev/null
out=$(cd "$work" && "$work/multi/host_multi")
echo "cmake multi-library host: $out"
[[ $out =~ ^codec\ 3412\ receiver\ [01]\ store\ 201$ ]]
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$src/examples/host-multi/main.cc" -o "$work/pc/host_multi" \
    $(pkg-config --cflags --libs tabulo-rollbook tabulo-parcelwire tabulo-keylink) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tabulo-rollbook)"
out=$(cd "$work" && "$work/pc/host_multi")
echo "pkg-config multi-library host: $out"
[[ $out =~ ^codec\ 3412\ receiver\ [01]\ store\ 201$ ]]
