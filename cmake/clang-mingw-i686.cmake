# Cross-compiles for 32-bit Windows with clang and lld, against the MinGW-w64 headers and the
# C++ run-time of the MinGW g++ (win32 thread model), which clang does not find on its own under
# Debian's versioned name. Debug information as CodeView, so that lld writes a PDB.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER llvm-windres-14)
set(CMAKE_RC_FLAGS_INIT "--target=pe-i386")
# GNU objdump, whose account of imports and exports the DLL check reads.
set(CMAKE_OBJDUMP /usr/bin/${triple}-objdump)
set(CMAKE_STRIP /usr/bin/llvm-strip-14)

set(mingw_root /usr/${triple})
set(mingw_gcc /usr/lib/gcc/${triple}/12-win32)
# Only the MinGW root: without it clang would search the host's /usr/include too.
set(CMAKE_SYSROOT ${mingw_root})
set(CMAKE_FIND_ROOT_PATH ${mingw_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CXX_FLAGS_INIT
  "-isystem ${mingw_gcc}/include/c++ -isystem ${mingw_gcc}/include/c++/${triple} -isystem ${mingw_gcc}/include/c++/backward")
set(CMAKE_C_FLAGS_DEBUG_INIT "-g -gcodeview")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-g -gcodeview")
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -gcodeview -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -gcodeview -DNDEBUG")

# The run-time's start files are g++'s: its crtbegin.o registers the exception frames, which
# the MinGW-w64 one that clang picks does not. Fully static, as with g++.
# (The compile flags reach the link too, where -gcodeview means nothing.)
set(start_files_flags "-fuse-ld=lld -static -nostartfiles -L${mingw_gcc} -Wno-unused-command-line-argument")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${start_files_flags} ${mingw_root}/lib/crt2.o ${mingw_gcc}/crtbegin.o")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${start_files_flags} ${mingw_root}/lib/dllcrt2.o ${mingw_gcc}/crtbegin.o")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${start_files_flags} ${mingw_root}/lib/dllcrt2.o ${mingw_gcc}/crtbegin.o")
# Its crtend.o ends the frame table, so it must come after the run-time's libraries, which are
# named here for that (the driver names them again after, to no effect). As cache entries,
# which the platform's defaults leave alone.
set(runtime_libraries
  "-lstdc++ -Wl,--start-group -lmingw32 -lgcc -lgcc_eh -lmoldname -lmingwex -lmsvcrt -lkernel32 -Wl,--end-group")
set(CMAKE_CXX_STANDARD_LIBRARIES "${runtime_libraries} ${mingw_gcc}/crtend.o" CACHE STRING "")
set(CMAKE_C_STANDARD_LIBRARIES "${runtime_libraries} ${mingw_gcc}/crtend.o" CACHE STRING "")

# Programs that own the game's range need a linker script, which lld does not take: GNU ld.
set(GAME_IMAGE_LINKER /usr/bin/${triple}-ld)
