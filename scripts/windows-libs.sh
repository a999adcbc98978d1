# Static mingw-w64 builds of the libraries the Windows program and its tests link, made from
# Debian source packages. Sourced by scripts/windows.sh; `windows_libs_prefix` prints the
# prefix to hand to CMake, building whatever is not cached yet.
#
# Cache layout, outside the clone so that a fresh clone on a warm machine reuses it:
#   $KST_CACHE/mingw/lib/<name>-<version>-<hash>/  one library, installed; <hash> covers its
#                                                  recipe, the compiler and its dependencies
#   $KST_CACHE/mingw/<hash>/                       all of them merged (hard links): the prefix
#   $KST_CACHE/mingw/apt/                          private apt state for the source indexes
# A directory only appears under its final name once it is complete.

KST_MINGW_TRIPLE=x86_64-w64-mingw32
KST_MINGW_CACHE="${KST_CACHE:-$HOME/.cache/kestrune}/mingw"
KST_MINGW_TOOLCHAIN="$KST_ROOT/cmake/mingw-w64-x86_64.cmake"

# name: source package, the binary package whose installable version picks the source version,
# and the libraries it builds against.
KST_MINGW_LIBS=(zstd openssl curl glfw stb imgui gtest httplib)
declare -A KST_MINGW_SOURCE=(
  [zstd]=libzstd [openssl]=openssl [curl]=curl [glfw]=glfw3 [stb]=libstb [imgui]=imgui
  [gtest]=googletest [httplib]=cpp-httplib)
declare -A KST_MINGW_BINARY=(
  [zstd]=libzstd-dev [openssl]=libssl-dev [curl]=libcurl4-openssl-dev [glfw]=libglfw3-dev
  [stb]=libstb-dev [imgui]=libimgui-dev [gtest]=googletest [httplib]=libcpp-httplib-dev)
declare -A KST_MINGW_DEPENDS=([curl]=openssl [imgui]="glfw stb")

mingw_cc() { echo "$KST_MINGW_TRIPLE-gcc-posix"; }
mingw_cxx() { echo "$KST_MINGW_TRIPLE-g++-posix"; }

sha_of() { sha256sum | cut -c1-16; }

# Fills KST_MINGW_WANTED (the source version to build: that of the installable binary package,
# without a binNMU suffix) and KST_MINGW_ID (the cache directory name: the version and a hash of
# the compiler packages, the toolchain file, the recipe and the ids of what it builds against).
declare -A KST_MINGW_WANTED KST_MINGW_ID
mingw_resolve() {
  local name package version dep deps common
  declare -A candidate
  while read -r package version; do
    candidate[$package]="$version"
  done < <(apt-cache policy "${KST_MINGW_BINARY[@]}" |
    awk '/^[^ ]/ {sub(":$", "", $1); p = $1} /Candidate:/ {print p, $2}')
  common="$({
    dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
      gcc-mingw-w64-x86-64-posix-runtime mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
    cat "$KST_MINGW_TOOLCHAIN"
    declare -f mingw_cmake_build
  } | sha_of)"
  # KST_MINGW_LIBS lists every library after those it builds against.
  for name in "${KST_MINGW_LIBS[@]}"; do
    version="${candidate[${KST_MINGW_BINARY[$name]}]:-}"
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
      echo "kst: no version of ${KST_MINGW_BINARY[$name]} is known to apt" >&2
      return 1
    fi
    version="${version%+b[0-9]*}"
    deps=""
    for dep in ${KST_MINGW_DEPENDS[$name]:-}; do deps+="${KST_MINGW_ID[$dep]} "; done
    KST_MINGW_WANTED[$name]="$version"
    KST_MINGW_ID[$name]="$name-$version-$({
      echo "$common $deps"
      declare -f "mingw_build_$name"
    } | sha_of)"
  done
}

mingw_apt() {
  local cmd="$1"; shift
  local apt="$KST_MINGW_CACHE/apt"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  "$cmd" "${opts[@]}" "$@"
}

# Source indexes for the Debian archives the machine's apt already uses, kept in a private apt
# state so that the machine's own configuration stays as it is.
mingw_apt_update() {
  local apt="$KST_MINGW_CACHE/apt"
  # One update serves every library built within the hour.
  [ -z "$(find "$apt/updated" -mmin -60 2>/dev/null)" ] || return 0
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
  apt-get indextargets --format '$(TARGET_OF) $(ORIGIN) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk '$1 == "deb" && tolower($2) == "debian" {print "deb-src", $3, $4, $5}' |
    sort -u >"$apt/sources.list"
  if [ ! -s "$apt/sources.list" ]; then
    echo "kst: apt uses no Debian archive to take source packages from" >&2
    return 1
  fi
  log "updating the Debian source indexes"
  mingw_apt apt-get update -qq
  touch "$apt/updated"
}

# Unpacks source package $1 into the current directory and prints its directory. Takes version
# $2 if the archive serves it, else the newest older one it does (a security archive may list
# sources it no longer serves under that name).
mingw_fetch_source() {
  local source="$1" wanted="$2" v w sorted=()
  mingw_apt_update
  # Newest first, in dpkg's order.
  for v in $(mingw_apt apt-cache showsrc --only-source "$source" | awk '/^Version:/ {print $2}'); do
    dpkg --compare-versions "$v" le "$wanted" || continue
    local i=0
    for w in "${sorted[@]}"; do
      dpkg --compare-versions "$v" gt "$w" && break
      i=$((i + 1))
    done
    [ "${sorted[i]:-}" = "$v" ] || sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done
  for v in "${sorted[@]}"; do
    rm -rf fetch && mkdir fetch
    if (cd fetch && mingw_apt apt-get source -qq --download-only "$source=$v" >/dev/null 2>&1); then
      dpkg-source -x fetch/*.dsc src >/dev/null
      echo "$source $v" >version
      return 0
    fi
  done
  echo "kst: cannot fetch the Debian source package $source <= $wanted" >&2
  return 1
}

# mingw_cmake_build SRC DEST [cmake options...]: a static Release build installed into DEST.
mingw_cmake_build() {
  local src="$1" dest="$2"; shift 2
  cmake -S "$src" -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$KST_MINGW_TOOLCHAIN" \
    -DKST_MINGW_PREFIX="$KST_MINGW_DEPS" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$dest" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    "$@"
  cmake --build build -j "$KST_JOBS"
  cmake --install build
}

# Each recipe runs in a scratch directory holding the unpacked source in src/ and installs into
# $1. KST_MINGW_DEPS is a prefix holding the libraries it depends on.

mingw_build_zstd() {
  local make=(make -C src/lib -j "$KST_JOBS" CC="$(mingw_cc)" AR="$KST_MINGW_TRIPLE-ar"
    PREFIX="$1" LIBDIR="$1/lib")
  "${make[@]}" libzstd.a libzstd.pc
  "${make[@]}" install-static install-includes install-pc
}

mingw_build_openssl() {
  # No config modules or engines: nothing is ever loaded from a file at run time.
  (cd src && ./Configure mingw64 no-shared no-module no-engine no-tests \
    --prefix="$1" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
    CC="$(mingw_cc)" AR="$KST_MINGW_TRIPLE-ar" RANLIB="$KST_MINGW_TRIPLE-ranlib" \
    RC="$KST_MINGW_TRIPLE-windres")
  make -C src -j "$KST_JOBS" build_libs
  make -C src install_dev
}

mingw_build_curl() {
  # HTTP and HTTPS through OpenSSL only; the program hands libcurl its own root store, so no
  # CA bundle or path is compiled in and no system store is consulted.
  mingw_cmake_build src "$1" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_QUICHE=OFF \
    -DUSE_NGTCP2=OFF -DUSE_MSH3=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF \
    -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_CA_FALLBACK=OFF -DPICKY_COMPILER=OFF
}

mingw_build_glfw() {
  mingw_cmake_build src "$1" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF \
    -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON
}

# The Debian packaging's makefile, as for Linux: headers under include/stb, libstb.a holding
# the implementations.
mingw_build_stb() {
  local make=(make -C src -j "$KST_JOBS" CC="$(mingw_cc)" AR="$KST_MINGW_TRIPLE-ar" MULTIARCH=
    PREFIX="$1" LIBDIR=lib CFLAGS="-O2 -fwrapv")
  "${make[@]}" libstb.a stb.pc
  "${make[@]}" install-static install-header
}

# The core and the GLFW and OpenGL 3 backends, with stb taken from libstb as the Debian
# packaging does; headers under include/imgui as on Linux.
mingw_build_imgui() {
  local version objs=() f
  version="$(awk '{print $2}' version)"
  version="${version%%+*}"
  local flags=(-O2 -std=c++11 -Isrc -I"$KST_MINGW_DEPS/include"
    -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION
    "-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>"
    -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION
    "-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>")
  for f in src/imgui.cpp src/imgui_demo.cpp src/imgui_draw.cpp src/imgui_tables.cpp \
    src/imgui_widgets.cpp src/misc/cpp/imgui_stdlib.cpp src/backends/imgui_impl_glfw.cpp \
    src/backends/imgui_impl_opengl3.cpp; do
    objs+=("obj/$(basename "${f%.cpp}").o")
    echo "$(mingw_cxx) ${flags[*]@Q} -c ${f@Q} -o ${objs[-1]@Q}"
  done >compile.sh
  mkdir -p obj "$1/lib/pkgconfig" "$1/include/imgui/backends" "$1/include/imgui/misc/cpp"
  xargs -d '\n' -P "$KST_JOBS" -I{} sh -c '{}' <compile.sh
  "$KST_MINGW_TRIPLE-ar" rcs "$1/lib/libimgui.a" "${objs[@]}"
  cp src/*.h "$1/include/imgui/"
  cp src/backends/imgui_impl_glfw.h src/backends/imgui_impl_opengl3.h \
    src/backends/imgui_impl_opengl3_loader.h "$1/include/imgui/backends/"
  cp src/misc/cpp/imgui_stdlib.h "$1/include/imgui/misc/cpp/"
  sed -e "s|@prefix@|$1|; s|@libdir@|lib|; s|@includedir@|include/imgui|; s|@version@|$version|" \
    -e 's|^Requires:.*|Requires: stb glfw3|' -e 's|^Libs.private:.*|Libs.private: -lopengl32|' \
    src/imgui.pc.in >"$1/lib/pkgconfig/imgui.pc"
}

mingw_build_gtest() {
  mingw_cmake_build src "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# The tests' HTTPS servers. Header-only here (Debian's Linux package is a compiled library), with
# the same pkg-config name; TLS through the OpenSSL above.
mingw_build_httplib() {
  local version
  version="$(awk '{print $2}' version)"
  mkdir -p "$1/include" "$1/lib/pkgconfig"
  cp src/httplib.h "$1/include/"
  cat >"$1/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header-only)
Version: ${version%%+*}
Requires: openssl
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
PC
}

# Builds library $1 into the cache unless it is there; prints its directory. The library is
# installed at its final place (the paths in its pkg-config files name it) and counts as built
# once its stamp exists.
mingw_build_lib() {
  local name="$1" dir work dep wanted="${KST_MINGW_WANTED[$name]}" built
  dir="$KST_MINGW_CACHE/lib/${KST_MINGW_ID[$name]}"
  if [ ! -e "$dir/.kst-built" ]; then
    rm -rf "$dir"
    work="$(mktemp -d "$KST_MINGW_CACHE/tmp/$name.XXXXXX")"
    # A private prefix of just the dependencies, so that a recipe sees nothing else.
    mkdir "$work/deps"
    for dep in ${KST_MINGW_DEPENDS[$name]:-}; do
      cp -al "$KST_MINGW_CACHE/lib/${KST_MINGW_ID[$dep]}/." "$work/deps/"
    done
    log "building $name for Windows"
    local start=$SECONDS
    if ! (
      set -euo pipefail
      cd "$work"
      mingw_fetch_source "${KST_MINGW_SOURCE[$name]}" "$wanted"
      KST_MINGW_DEPS="$work/deps" "mingw_build_$name" "$dir"
    ) >"$work/log" 2>&1; then
      tail -n 30 "$work/log" >&2
      echo "kst: building $name for Windows failed; everything is in $work" >&2
      return 1
    fi
    # pkg-config files that find their prefix from where they lie, so that the merged prefix
    # is whole in itself.
    if [ -d "$dir/lib/pkgconfig" ]; then
      sed -i -e "s|$dir|\${pcfiledir}/../..|g" -e "s|$work/deps|\${pcfiledir}/../..|g" \
        "$dir"/lib/pkgconfig/*.pc
    fi
    cp "$work/version" "$dir/.kst-source-$name"
    built="$(awk '{print $2}' "$work/version")"
    [ "$built" = "$wanted" ] || log "$name: the archive does not serve $wanted; built $built"
    touch "$dir/.kst-built"
    rm -rf "$work"
    log "$name built in $((SECONDS - start)) s"
  fi
  echo "$dir"
}

# RapidJSON is header-only: the very headers the Linux build uses, with a package
# configuration that points at them inside the prefix.
mingw_rapidjson() {
  local dest="$1/rapidjson"
  mkdir -p "$dest/include" "$dest/lib/cmake/RapidJSON"
  cp -r /usr/include/rapidjson "$dest/include/"
  cat >"$dest/lib/cmake/RapidJSON/RapidJSONConfig.cmake" <<'CMAKE'
get_filename_component(RAPIDJSON_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
CMAKE
  dpkg-query -W -f='${Package} ${Version}\n' rapidjson-dev >"$dest/.kst-source-rapidjson"
}

windows_libs_prefix() {
  mkdir -p "$KST_MINGW_CACHE/lib" "$KST_MINGW_CACHE/tmp"
  # One builder at a time per machine; a second waits and then finds the cache filled.
  exec {lock}>"$KST_MINGW_CACHE/.lock"
  flock "$lock"
  mingw_resolve
  local name dirs=() key prefix work
  for name in "${KST_MINGW_LIBS[@]}"; do
    dirs+=("$(mingw_build_lib "$name")")
  done
  key="$({
    printf '%s\n' "${dirs[@]}"
    dpkg-query -W -f='${Version}\n' rapidjson-dev
    declare -f mingw_rapidjson
  } | sha_of)"
  prefix="$KST_MINGW_CACHE/$key"
  if [ ! -d "$prefix" ]; then
    work="$(mktemp -d "$KST_MINGW_CACHE/tmp/prefix.XXXXXX")"
    mkdir "$work/prefix"
    for name in "${dirs[@]}"; do cp -al "$name/." "$work/prefix/"; done
    mingw_rapidjson "$work"
    cp -al "$work/rapidjson/." "$work/prefix/"
    mv "$work/prefix" "$prefix"
    rm -rf "$work"
  fi
  flock -u "$lock"
  exec {lock}>&-
  echo "$prefix"
}
