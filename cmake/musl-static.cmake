# Toolchain file: a fully static, static-pie EmailAlert against musl, from
# Debian's packages, for x86-64 or arm64:
#
#   cmake -S . -B build-static-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/musl-static.cmake \
#         -DEMAILALERT_MUSL_ARCH=x86_64 -DEMAILALERT_TESTS=OFF
#
# (pkg/build-static runs this for both.) It needs musl-dev for the target
# (musl-dev:arm64 through multiarch for arm64) and Debian's GCC for it: g++,
# or g++-aarch64-linux-gnu for arm64.
#
# How the C++ compiler meets musl: Debian's musl-tools has a C wrapper only,
# and its specs file neither knows -static-pie nor keeps glibc's C++ library
# out. The program includes only the C library's headers and uses nothing of
# the C++ library (no exceptions, no RTTI, no guarded statics), so it needs
# no libstdc++ at all:
# - compiling: -nostdinc drops glibc's headers and libstdc++'s; musl's
#   headers and GCC's own (stddef.h, stdarg.h) take their place;
# - linking: -nostdlib drops glibc's start files and libraries and
#   libstdc++; musl's rcrt1.o (the start of a static-pie), crti.o and crtn.o,
#   GCC's crtbeginS.o and crtendS.o, musl's libc.a and libgcc stand in.
# No header is copied and no glibc macro is forged.
set(EMAILALERT_MUSL_ARCH "x86_64" CACHE STRING "Target of the static build: x86_64 or aarch64")
# Debian's libssl is built against glibc: the static program speaks TLS
# with an OpenSSL built against musl (EMAILALERT_OPENSSL_PREFIX, as
# pkg/static.sh gives it), else none.
if(NOT EMAILALERT_OPENSSL_PREFIX)
  set(EMAILALERT_TLS OFF CACHE BOOL "Speak TLS (needs OpenSSL 3)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EMAILALERT_MUSL_ARCH)
if(NOT EMAILALERT_MUSL_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "EMAILALERT_MUSL_ARCH must be x86_64 or aarch64: '${EMAILALERT_MUSL_ARCH}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${EMAILALERT_MUSL_ARCH})
set(CMAKE_CXX_COMPILER ${EMAILALERT_MUSL_ARCH}-linux-gnu-g++)

set(_musl_lib /usr/lib/${EMAILALERT_MUSL_ARCH}-linux-musl)
set(_musl_include /usr/include/${EMAILALERT_MUSL_ARCH}-linux-musl)
if(NOT EXISTS ${_musl_lib}/rcrt1.o OR NOT EXISTS ${_musl_include}/stdio.h)
  message(FATAL_ERROR "musl for ${EMAILALERT_MUSL_ARCH} is missing: install musl-dev (musl-dev:arm64 for aarch64)")
endif()

# GCC's own files for the target.
function(_emailalert_gcc_file var name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name} OUTPUT_VARIABLE _path
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _failed)
  if(_failed OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${name}: install g++ for ${EMAILALERT_MUSL_ARCH}")
  endif()
  set(${var} "${_path}" PARENT_SCOPE)
endfunction()
_emailalert_gcc_file(_gcc_include include)
_emailalert_gcc_file(_crtbegin crtbeginS.o)
_emailalert_gcc_file(_crtend crtendS.o)
_emailalert_gcc_file(_libgcc libgcc.a)
_emailalert_gcc_file(_libgcc_eh libgcc_eh.a)

set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc -isystem ${_musl_include} -isystem ${_gcc_include} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
# In the rule itself, so that no setting of CMAKE_EXE_LINKER_FLAGS drops them.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static-pie -nostdlib ${_musl_lib}/rcrt1.o ${_musl_lib}/crti.o ${_crtbegin} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -L${_musl_lib} -lc ${_libgcc} ${_libgcc_eh} -lc ${_crtend} ${_musl_lib}/crtn.o")

# Nothing of the build machine's own libraries is looked for.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
