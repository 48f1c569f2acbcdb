# Cross build for s390x, a big-endian target, to check that nothing depends
# on the host's byte order:
#   cmake -S . -B build-s390x --toolchain cmake/s390x.cmake
# Test binaries run under qemu-user, so no binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(triple s390x-linux-gnu)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# -L lets dynamically linked test binaries find the target's loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/${triple})
