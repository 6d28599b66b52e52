#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh built (or the .deb given as argument): its name and
# version, its contents, the AppStream metainfo, the desktop entry, lintian (no errors), and that the
# unpacked library, headers, CMake package, pkg-config module, Python module and vexlink work.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(Vextrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb=${1:-build/package/vextrel_${version}_${arch}.deb}
failures=0
fail() { echo "check-package: FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "check-package: ok: $*"; }

[ -f "$deb" ] || { echo "check-package: no package $deb (run scripts/package.sh)" >&2; exit 1; }

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = vextrel ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] &&
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] && pass "vextrel $version $arch" ||
    fail "control fields: $(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6widgets6 libqt6core6; do
    [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] ||
        fail "Depends lacks $lib (dpkg-shlibdeps did not run?): $depends"
done

# Contents.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected=(
    /usr/bin/vextrel /usr/bin/vexprobe /usr/bin/vexlink
    /usr/share/applications/vextrel.desktop
    /usr/share/icons/hicolor/scalable/apps/vextrel.svg
    /usr/share/metainfo/org.vextrel.Vextrel.metainfo.xml
    /usr/share/man/man1/vextrel.1.gz /usr/share/man/man1/vexlink.1.gz /usr/share/man/man1/vexprobe.1.gz
    /usr/include/VexLink.h /usr/include/VexLinkWire.h /usr/include/VexLinkQt.h
    "/usr/lib/$multiarch/libvexlink.a"
    "/usr/lib/$multiarch/cmake/VexLink/VexLinkConfig.cmake"
    "/usr/lib/$multiarch/cmake/VexLink/VexLinkConfigVersion.cmake"
    "/usr/lib/$multiarch/cmake/VexLink/VexLinkTargets.cmake"
    "/usr/lib/$multiarch/pkgconfig/vexlink.pc"
    /usr/lib/python3/dist-packages/vexlink.py
    /usr/share/doc/vextrel/copyright /usr/share/doc/vextrel/changelog.gz
)
missing=0
for path in "${expected[@]}"; do
    grep -qxF "$path" <<<"$contents" || { fail "missing $path"; missing=1; }
done
[ $missing -eq 0 ] && pass "contents (${#expected[@]} files)"
if grep -E '\.pyc$|__pycache__|/usr/local/' <<<"$contents"; then fail "files that do not belong in a package"; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
root=$work/root

# The programs are stripped, and vexlink reports the project's version.
file "$root"/usr/bin/* | grep -v 'stripped$' | grep -q . && fail "unstripped: $(file "$root"/usr/bin/*)" || pass "programs stripped"
[ "$("$root/usr/bin/vexlink" --version)" = "vexlink $version" ] && pass "vexlink --version" ||
    fail "vexlink --version says '$("$root/usr/bin/vexlink" --version)'"
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/vextrel" --version)" = "vextrel $version" ] &&
    pass "vextrel --version" || fail "vextrel --version says '$("$root/usr/bin/vextrel" --version 2>&1)'"

# AppStream (offline) and the desktop entry; the metainfo names the version and the desktop file.
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/org.vextrel.Vextrel.metainfo.xml" &&
    pass "appstreamcli validate" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.vextrel.Vextrel.metainfo.xml" ||
    fail "the metainfo's release is not $version"
desktop-file-validate "$root/usr/share/applications/vextrel.desktop" && pass "desktop-file-validate" ||
    fail "desktop-file-validate"

# Man pages: gzip -9 without a time stamp, and free of formatter warnings.
for page in "$root"/usr/share/man/man1/*.1.gz; do
    gzip -t "$page" || fail "$page is not gzip"
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "man $page: $warnings"
done
zcat "$root/usr/share/man/man1/vextrel.1.gz" | grep -q "Vextrel $version" || fail "vextrel.1 does not name $version"
pass "man pages"

# The Python module imports from where Debian's python3 looks, and sends nothing without a Vextrel.
XDG_RUNTIME_DIR=$work PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -c 'import vexlink; vexlink.send("check-package")' && pass "python3 import vexlink" ||
    fail "python3 import vexlink"

# A C program through pkg-config and a Qt program through find_package(VexLink) build against the
# unpacked tree (both files find their prefix from where they lie).
cat >"$work/client.c" <<'C'
#include <VexLink.h>
int main(void) { SendLogMessage("from C"); return 0; }
C
PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig \
    sh -c 'cc -o "$1/client" "$1/client.c" $(pkg-config --cflags --libs vexlink)' _ "$work" &&
    XDG_RUNTIME_DIR=$work "$work/client" && pass "C client via pkg-config" || fail "C client via pkg-config"
mkdir "$work/qt"
cat >"$work/qt/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(qtclient CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(VexLink REQUIRED COMPONENTS Qt)
add_executable(qtclient main.cpp)
target_link_libraries(qtclient PRIVATE VexLink::Qt)
CMAKE
cat >"$work/qt/main.cpp" <<'CPP'
#include <VexLinkQt.h>
#include <QDebug>
int main() {
    vexlink::installQtMessageHandler();
    qDebug() << "from Qt";
}
CPP
if cmake -S "$work/qt" -B "$work/qt/build" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/qt.log" 2>&1 &&
    cmake --build "$work/qt/build" >>"$work/qt.log" 2>&1 && XDG_RUNTIME_DIR=$work "$work/qt/build/qtclient" 2>/dev/null; then
    pass "Qt client via find_package(VexLink COMPONENTS Qt)"
else
    cat "$work/qt.log" >&2
    fail "Qt client via find_package(VexLink COMPONENTS Qt)"
fi

# lintian: no errors. Warnings and notes are printed for the reader.
if lintian --fail-on error --allow-root "$deb"; then pass "lintian: no errors"; else fail "lintian reports errors"; fi

if [ $failures -ne 0 ]; then
    echo "check-package: $failures check(s) failed for $deb" >&2
    exit 1
fi
echo "check-package: $deb passed"
