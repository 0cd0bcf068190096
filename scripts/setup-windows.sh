#!/usr/bin/env bash
# Installs what the Windows (x86-64, mingw-w64) cross build and its tests under
# wine need, when missing, then builds OpenSSL for mingw-w64 from Debian's own
# source package, once: the static install is cached per Debian version under
#   ${KORVALE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvale}/openssl-mingw64-<version>
# Idempotent: with everything present it only prints the install prefix, which
# is always the last line of its standard output.
set -euo pipefail

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

packages=(cmake make perl git dpkg-dev nlohmann-json3-dev googletest
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
          python3 groff-base unzip file)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}" >&2
  $sudo apt-get update -q >&2
  apt_updated=1
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# OpenSSL: the version of Debian's openssl source package in the release
# itself (e.g. bookworm; the security suite's source files are not always
# reachable from here).
cache_root="${KORVALE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvale}"

# Newest version in the cache that was completely installed; used when apt
# cannot be asked (no source entry yet and no network).
cached_prefix() {
  local d best=""
  while IFS= read -r d; do
    [ -f "$d/.complete" ] && best="$d"
  done < <(ls -d "$cache_root"/openssl-mingw64-* 2>/dev/null | sort -V)
  [ -n "$best" ] && printf '%s\n' "$best"
}

# Debian keeps sources behind deb-src entries; add them beside the existing
# binary ones (same mirrors and suites) when there are none.
ensure_deb_src() {
  if apt-cache showsrc openssl 2>/dev/null | grep '^Package: openssl' >/dev/null; then
    return
  fi
  local made=0
  if [ -f /etc/apt/sources.list.d/debian.sources ] &&
     ! [ -f /etc/apt/sources.list.d/debian-src.sources ]; then
    echo "setup-windows: adding deb-src entries (/etc/apt/sources.list.d/debian-src.sources)" >&2
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    made=1
  elif [ -f /etc/apt/sources.list ] && ! [ -f /etc/apt/sources.list.d/debian-src.list ]; then
    echo "setup-windows: adding deb-src entries (/etc/apt/sources.list.d/debian-src.list)" >&2
    sed -n 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    made=1
  fi
  if [ $made -eq 1 ] || [ $apt_updated -eq 0 ]; then
    $sudo apt-get update -q >&2
    apt_updated=1
  fi
}

if ! ensure_deb_src; then
  echo "setup-windows: could not read Debian's source lists" >&2
fi
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
version="$(apt-cache madison openssl 2>/dev/null |
  awk -F' [|] ' -v suite="$codename" '$3 ~ (" " suite "/[^ ]+ Sources$") { print $2; exit }' || true)"
if [ -z "$version" ]; then
  if prefix="$(cached_prefix)"; then
    echo "setup-windows: no openssl source known to apt; using the cached $prefix" >&2
    printf '%s\n' "$prefix"
    exit 0
  fi
  echo "setup-windows: apt knows no openssl source package" >&2
  exit 1
fi

prefix="$cache_root/openssl-mingw64-$version"
# What the agent uses: TLS 1.2 and 1.3 (client and server), X.509, PEM, EC and
# RSA keys. Old protocols, unused ciphers and loadable modules stay out.
configure_args=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32-
  CC=gcc-posix CXX=g++-posix --prefix="$prefix" --libdir=lib
  no-shared no-tests
  no-ssl3 no-comp no-dtls no-srp no-psk no-idea no-rc2 no-rc4 no-md4 no-mdc2
  no-whirlpool no-camellia no-seed no-engine no-dso no-legacy)
# The directories compiled into the library, where it looks at run time on
# the Windows machine: OPENSSLDIR for openssl.cnf and the default trust store,
# the others for modules and engines (which this build cannot load). They are
# OpenSSL's own Windows defaults, under Program Files, which only
# administrators may write to. Configure would make them the build machine's
# paths below --prefix (a path any Windows user could create, on the current
# drive), and it does not take a Windows path as absolute, so they are given
# to make instead.
run_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
  "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
# The stamp records the configuration: a build made with other options is
# made again.
stamp="Configure ${configure_args[*]}; make ${run_dirs[*]}"
if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$stamp" ]; then
  printf '%s\n' "$prefix"
  exit 0
fi

echo "setup-windows: building OpenSSL $version for mingw-w64 into $prefix" >&2
mkdir -p "$cache_root"
work="$(mktemp -d "$cache_root/openssl-build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  apt-get source -q -d "openssl=$version" >&2
  # Unpacking applies Debian's own patches, as for the Linux library. apt has
  # checked the files against the signed release index; dpkg-source's own
  # signature check only warns without Debian's keyring.
  dpkg-source -x openssl_*.dsc src >/dev/null
  cd src
  ./Configure "${configure_args[@]}" >&2
  make -s -j2 build_libs "${run_dirs[@]}" >&2
  make -s install_dev "${run_dirs[@]}" DESTDIR="$work/stage" >/dev/null
)
# Staged, then moved into place whole: an interrupted or concurrent build never
# leaves a prefix that looks complete.
printf '%s\n' "$stamp" >"$work/stage$prefix/.complete"
rm -rf "$prefix"
mv "$work/stage$prefix" "$prefix"
printf '%s\n' "$prefix"
