# Builds the tree for arm64 macOS 13 on Linux (scripts/check-macos sets up what it names):
# Zig 0.11's clang 16, libc++ 16 and Darwin C headers, Apple's open-source framework headers,
# Debian's headers of the other dependencies and link stubs (.tbd) in place of their libraries.
#
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/macos-arm64.cmake -DMACOS_TOOLS=DIR
#         -DMACOS_ROOT=DIR -DDARWIN_HEADERS=DIR ...
#
# MACOS_TOOLS: zig-cc, zig-c++, zig-ar and zig-ranlib. MACOS_ROOT: include/ (only the Debian
# headers that the tree uses, so that no glibc header comes before Darwin's), lib/ (the stubs
# and libserialport.pc), share/cmake/ (the header-only packages' CMake files). DARWIN_HEADERS:
# the framework headers (CoreFoundation.framework, IOKit.framework) and include/util.h.

set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 22 is macOS 13.
set(CMAKE_SYSTEM_VERSION 22.0)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 13.0 CACHE STRING "")
# No SDK: an -isysroot would point zig's clang away from its own Darwin headers.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# The compiler checks build small projects of their own: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MACOS_TOOLS MACOS_ROOT DARWIN_HEADERS)

foreach(setting MACOS_TOOLS MACOS_ROOT DARWIN_HEADERS)
  if(NOT ${setting})
    message(FATAL_ERROR "macos-arm64.cmake: ${setting} is not set (see scripts/check-macos)")
  endif()
endforeach()
if(NOT EXISTS "${DARWIN_HEADERS}/IOKit.framework/Headers/IOKitLib.h")
  message(FATAL_ERROR "macos-arm64.cmake: no Darwin framework headers in ${DARWIN_HEADERS}")
endif()

set(CMAKE_C_COMPILER ${MACOS_TOOLS}/zig-cc)
set(CMAKE_CXX_COMPILER ${MACOS_TOOLS}/zig-c++)
set(CMAKE_AR ${MACOS_TOOLS}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MACOS_TOOLS}/zig-ranlib CACHE FILEPATH "")
# CMake wants it on Darwin; LLVM's does the same work as Apple's.
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool-16 llvm-install-name-tool
             PATHS /usr/lib/llvm-16/bin REQUIRED)

# -iframework, not -F: the frameworks' headers are then system headers, and -Werror leaves
# their warnings alone. util.h after everything else, as the SDK's would be.
set(darwin_includes "-iframework ${DARWIN_HEADERS} -idirafter ${DARWIN_HEADERS}/include")
set(CMAKE_C_FLAGS_INIT "${darwin_includes}")
set(CMAKE_CXX_FLAGS_INIT "${darwin_includes}")
# The frameworks' link stubs (cmake/darwin/*.framework).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${CMAKE_CURRENT_LIST_DIR}/darwin")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-F${CMAKE_CURRENT_LIST_DIR}/darwin")

# Libraries, headers and packages from MACOS_ROOT only, never the host's; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${MACOS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${MACOS_ROOT})
set(OPENSSL_USE_STATIC_LIBS OFF)
# pkg-config sees the stub's .pc alone.
set(ENV{PKG_CONFIG_LIBDIR} ${MACOS_ROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The test programs are Mach-O: list their tests when ctest runs them (on a Mac), not after the
# link, when they cannot run here.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
