# Cross build for 64-bit Windows with mingw-w64 (posix thread model, so std::thread and friends
# work). Dependencies built by scripts/setup live under ORV_MINGW_DEPS; the host's /usr/include is
# never searched (header-only libraries reach the build through the staging folder the root
# CMakeLists.txt makes).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${ORV_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${ORV_MINGW_TRIPLE}-ranlib REQUIRED)

if(NOT ORV_MINGW_DEPS)
  if(DEFINED ENV{ORV_DEPS_DIR})
    set(ORV_MINGW_DEPS "$ENV{ORV_DEPS_DIR}/mingw")
  else()
    set(ORV_MINGW_DEPS /var/cache/orvmesh-deps/mingw)
  endif()
endif()
set(ORV_MINGW_DEPS "${ORV_MINGW_DEPS}" CACHE PATH "Windows dependencies built by scripts/setup")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_MINGW_DEPS)

# Libraries, headers and packages come only from the mingw sysroot and the dependency cache.
set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLE} ${ORV_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
