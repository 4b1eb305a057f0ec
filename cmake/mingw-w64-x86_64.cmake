# Cross-builds Zalt for 64-bit Windows with Debian's MinGW-w64 (the "posix"
# thread model, which has std::thread). Programs are linked statically, so
# they need only the DLLs every Windows system has; CTest runs the test
# runner through Wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZALT_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ZALT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZALT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZALT_MINGW_TRIPLE}-windres)

# Libraries and headers for the target only, under the MinGW-w64 root and
# under the roots given with -DCMAKE_FIND_ROOT_PATH (scripts/build-windows.sh
# adds the cross-built GoogleTest there).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZALT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Without it FindZLIB takes the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# RapidJSON is header-only and the same for every target: Debian's copy
# (rapidjson-dev) serves, through a folder that holds only it, so that no
# other Linux header is found.
set(ZALT_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
if(EXISTS /usr/include/rapidjson AND NOT EXISTS ${ZALT_HOST_HEADERS}/rapidjson)
  file(MAKE_DIRECTORY ${ZALT_HOST_HEADERS})
  file(CREATE_LINK /usr/include/rapidjson ${ZALT_HOST_HEADERS}/rapidjson SYMBOLIC)
endif()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZALT_HOST_HEADERS}")
