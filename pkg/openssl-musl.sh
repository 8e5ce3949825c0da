# Sourced by pkg/static.sh: an OpenSSL for the static programs, built from
# Debian's own source package against musl, a TLS client library only.
# Debian's libssl.a cannot serve: it is built against glibc and calls its
# symbols (__memcpy_chk and the like).
#
#   openssl_musl ARCH    prints the prefix (lib/libssl.a, lib/libcrypto.a, include/)
#
# The source is OpenSSL's long-term line 3.5 (supported upstream until
# 2030-04-08; 3.0's support ended on 2026-09-07), as Debian 13 (trixie)
# carries it. It comes through apt with a source list of its own (deb-src
# lines for trixie made from the machine's debian.sources, whose keyring
# holds trixie's keys), so the machine's apt set-up is untouched; apt
# checks the files against the signed index. The newest 3.5 version whose
# files download is taken: a security upload's sources may lag behind its
# binaries on the mirror. The build is kept in build-openssl-musl/, and a
# second run builds nothing again.

OPENSSL_MUSL_DIR=${OPENSSL_MUSL_DIR:-$PWD/build-openssl-musl}
OPENSSL_MUSL_SUITE=trixie
OPENSSL_MUSL_SERIES=3.5
# A TLS client, no more: no engines, modules, legacy ciphers, DTLS, QUIC,
# SRP or PSK; no secure heap, which needs what musl lacks. Its default
# groups stay: X25519MLKEM768 first, then X25519.
OPENSSL_MUSL_OPTIONS=(no-shared no-module no-engine no-dso no-async no-comp no-ssl3 no-dtls no-quic no-srp no-psk
  no-legacy no-tests no-ui-console no-secure-memory no-afalgeng)

openssl_musl_source() {
  local dir=$OPENSSL_MUSL_DIR/source
  if [ -f "$dir/ready" ] && grep -q "^$OPENSSL_MUSL_SERIES\." "$dir/ready"; then
    cat "$dir/ready"
    return
  fi
  rm -rf "$dir"
  mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/get"
  sed -e 's/^Types: deb$/Types: deb-src/' -e "s/^Suites: .*/Suites: $OPENSSL_MUSL_SUITE/" \
    -e "/debian-security/,/^$/s/^Suites: .*/Suites: $OPENSSL_MUSL_SUITE-security/" \
    /etc/apt/sources.list.d/debian.sources >"$dir/parts/debian-src.sources"
  local apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/parts"
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache")
  apt-get "${apt[@]}" update >"$dir/apt.log" 2>&1 || { cat "$dir/apt.log" >&2; return 1; }
  local version
  for version in $(apt-cache "${apt[@]}" showsrc openssl | sed -n "s/^Version: \($OPENSSL_MUSL_SERIES\.\)/\1/p" |
                   sort -rV); do
    if (cd "$dir/get" && apt-get "${apt[@]}" source --download-only "openssl=$version" >>"$dir/apt.log" 2>&1); then
      (cd "$dir/get" && dpkg-source -x ./*.dsc tree >>"$dir/apt.log" 2>&1) || { cat "$dir/apt.log" >&2; return 1; }
      echo "$version" >"$dir/ready"
      echo "$version"
      return
    fi
    rm -f "$dir/get"/*
  done
  echo "no source of openssl $OPENSSL_MUSL_SERIES could be downloaded from $OPENSSL_MUSL_SUITE; see $dir/apt.log" >&2
  return 1
}

openssl_musl() {
  local arch=$1 version prefix
  version=$(openssl_musl_source) || return 1
  prefix=$OPENSSL_MUSL_DIR/$arch
  if [ -f "$prefix/lib/libssl.a" ] && [ "$(cat "$prefix/version" 2>/dev/null)" = "$version" ]; then
    echo "$prefix"
    return
  fi
  rm -rf "$prefix" "$OPENSSL_MUSL_DIR/build-$arch"
  cp -a "$OPENSSL_MUSL_DIR/source/get/tree" "$OPENSSL_MUSL_DIR/build-$arch"
  local cc="$arch-linux-gnu-gcc" log="$OPENSSL_MUSL_DIR/build-$arch.log" start=$SECONDS
  local gccinclude
  gccinclude=$("$cc" -print-file-name=include)
  (cd "$OPENSSL_MUSL_DIR/build-$arch" &&
   ./Configure "linux-$arch" "${OPENSSL_MUSL_OPTIONS[@]}" --prefix="$prefix" --libdir=lib \
     CC="$cc -nostdinc -isystem /usr/include/$arch-linux-musl -isystem $gccinclude" \
     CFLAGS="-O2 -fPIE -fstack-protector-strong -ffunction-sections -fdata-sections" &&
   make -j "$(nproc)" build_libs && make install_dev) >"$log" 2>&1 ||
    { tail -n 30 "$log" >&2; echo "OpenSSL for $arch failed; see $log" >&2; return 1; }
  echo "$version" >"$prefix/version"
  echo "OpenSSL $version for $arch built against musl in $((SECONDS - start)) s" >&2
  echo "$prefix"
}
