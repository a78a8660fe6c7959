# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake
# Test programs run through Wine with a prefix of their own inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(VQ_MINGW_SYSROOT /usr/${VQ_MINGW_TRIPLE})

set(CMAKE_C_COMPILER /usr/bin/${VQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${VQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${VQ_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${VQ_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${VQ_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_NM /usr/bin/${VQ_MINGW_TRIPLE}-gcc-nm-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP /usr/bin/${VQ_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_DLLTOOL /usr/bin/${VQ_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

# Headers and libraries come only from the mingw sysroot (and the prefixes
# given explicitly); nothing of the host's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH ${VQ_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${VQ_MINGW_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest and try_run start Windows programs through Wine, one prefix per build
# folder; scripts/wine-test says why not straight through wine-run.
get_filename_component(_vq_scripts "${CMAKE_CURRENT_LIST_DIR}/../scripts" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_vq_scripts}/wine-test;${CMAKE_BINARY_DIR}/wineprefix")
