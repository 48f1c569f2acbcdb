# What every cross toolchain here shares.  A release target's file sets
# `target`, whose row in cmake/targets gives the rest, and may set `options`,
# compiler options of its own for the build against musl, which is built
# with them too where it comes from source; another sets
# CMAKE_SYSTEM_PROCESSOR, triple and qemu (the qemu-user emulator's name)
# itself and builds against glibc.  Test binaries run under qemu-user, so no
# binfmt registration is needed; a target the machine runs itself (qemu -)
# is built by the native compiler, and its tests run directly.
if(DEFINED target)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets row REGEX "^${target} ")
  string(REGEX REPLACE " +" ";" row "${row}")
  list(GET row 1 debarch)
  list(GET row 2 triple)
  list(GET row 3 qemu)
  list(GET row 4 libc)
  list(GET row 5 maxkib)
  string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR ${triple})
else()
  set(libc glibc)
endif()
# GoogleTest needs libstdc++, which Debian builds for glibc only: the unit
# tests of a musl target are built with GRE_LIBC=glibc.
set(GRE_LIBC ${libc} CACHE STRING "C library to link: musl or glibc")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GRE_LIBC)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# -L lets dynamically linked test binaries find the target's loader and libc.
if(NOT qemu STREQUAL "-")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triple})
endif()

if(GRE_LIBC STREQUAL "musl")
  # musl from a sysroot inside the source tree, fetched (or built) once by
  # tools/sysroot; its specs file puts musl's headers, start files and libc
  # in place of glibc's, and names them by the real path, which holds
  # wherever build-sysroot points.
  get_filename_component(sysroot ${CMAKE_CURRENT_LIST_DIR}/../build-sysroot/${debarch} REALPATH)
  if(NOT EXISTS ${sysroot}/lib/libc.a)
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/sysroot ${debarch} ${sysroot}
      "${options}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  # Only libstdc++'s header-only parts are used, from the cross compiler,
  # whose glibc-version test needs __GLIBC_PREREQ; the kernel's headers come
  # from the cross compiler too.  No libstdc++ is linked: gcc links, not g++.
  # The native compiler keeps them in the machine's own include folders.
  execute_process(COMMAND ${triple}-g++ -dumpversion OUTPUT_VARIABLE gccversion
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS /usr/${triple}/include/c++/${gccversion})
    set(cxxheaders /usr/${triple}/include/c++/${gccversion})
    set(cxxarchheaders ${cxxheaders}/${triple})
  else()
    set(cxxheaders /usr/include/c++/${gccversion})
    set(cxxarchheaders /usr/include/${triple}/c++/${gccversion})
  endif()
  set(CMAKE_CXX_FLAGS_INIT "-specs=${sysroot}/lib/musl-gcc.specs \
-isystem ${cxxheaders} -isystem ${cxxarchheaders} -isystem ${sysroot}/kernel \
'-D__GLIBC_PREREQ(major,minor)=0' -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections \
${options}")
  # musl makes nothing of a static executable's RELRO segment, and where
  # the largest page is 64 KiB (aarch64, powerpc) the linker would pad the
  # file to end that segment on such a page, 64 KiB at a time.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections -Wl,-z,norelro")
  set(CMAKE_CXX_LINK_EXECUTABLE
    "${triple}-gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
  # The size limit of the release artefact, which links musl.
  set(GRE_MAX_KIB ${maxkib})
else()
  # The filter's rows are for the release artefacts' musl (see GRE_SECCOMP).
  set(GRE_SECCOMP OFF CACHE BOOL "Confine the relay to its system calls")
  # 32-bit targets: time and file offsets must not overflow in 2038 or at
  # 2 GiB (no effect on 64-bit ones; musl has both 64-bit everywhere).
  set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()
