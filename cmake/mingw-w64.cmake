# Cross compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex are there). Programs are linked statically: the
# launcher must run on a bare Windows with no compiler runtime DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(AB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${AB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${AB_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${AB_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${AB_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${AB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine. The top-level CMakeLists.txt adds the build
# tree's own Wine prefix to this command.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
