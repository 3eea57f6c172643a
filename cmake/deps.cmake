# Third-party libraries, all from Debian packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Asking the router for a port: UPnP IGD (miniupnpc) and NAT-PMP (libnatpmp, no pkg-config file).
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
add_library(natpmp INTERFACE)
target_include_directories(natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})
target_link_libraries(natpmp INTERFACE ${NATPMP_LIBRARY})
# The JPEG codec of the stand-in catalog's renderer and its tests; never the daemon.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio 1.22 looks for <experimental/coroutine> under clang; clang 14 with
# libstdc++ has the standard <coroutine>, which the fuzzing build needs.
# clang 14 cannot emit its -fsanitize=function prologue for split coroutines.
target_compile_definitions(asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_compile_options(asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
target_link_libraries(asio INTERFACE Threads::Threads)

# BLAKE3: the official C sources that Debian ships inside librust-blake3-dev,
# built with their x86-64 assembly and run-time CPU dispatch.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET BLAKE3_DIRS 0 BLAKE3_DIR)
if(NOT EXISTS "${BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh")
endif()
set(BLAKE3_SOURCES ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND BLAKE3_SOURCES
    ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND BLAKE3_SOURCES ${BLAKE3_DIR}/blake3_neon.c)
else()
  set(BLAKE3_NO_SIMD BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3 STATIC ${BLAKE3_SOURCES})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_definitions(blake3 PRIVATE ${BLAKE3_NO_SIMD})
target_compile_options(blake3 PRIVATE -O3 -w)
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# One test executable per library; every *_test.cpp under the folder joins it.
function(holvan_add_tests name folder)
  if(NOT HOLVAN_TESTS OR HOLVAN_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  # Programs that tests start as child processes are built on their own.
  list(FILTER test_sources EXCLUDE REGEX "/programs/")
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  # Tests sit in folders mirroring the sources; their shared helpers at the top.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  target_link_libraries(${name} PRIVATE ${ARGN} holvan-test-watch-start GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# mimalloc takes over malloc in the daemon and the benchmarks. A catalog pass
# makes a few hundred thousand short-lived allocations (the parsed answer,
# the items, their keys), and glibc's allocator took about a quarter of it.
# The sanitizer builds keep the sanitizers' allocator.
if(NOT HOLVAN_SANITIZE AND NOT HOLVAN_FUZZ)
  find_package(mimalloc 2.0 REQUIRED)
endif()
# Nothing calls into it by name, so the link must keep it against --as-needed.
set(CMAKE_LINK_LIBRARY_USING_holvan_keep "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_holvan_keep_SUPPORTED TRUE)
function(holvan_use_mimalloc target)
  if(HOLVAN_SANITIZE OR HOLVAN_FUZZ)
    return()
  endif()
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:holvan_keep,mimalloc>")
endfunction()
