# What every cross toolchain here shares; the including file sets
# CMAKE_SYSTEM_PROCESSOR, triple and qemu (the qemu-user emulator's name).
# Test binaries run under qemu-user, so no binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# -L lets dynamically linked test binaries find the target's loader and libc.
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triple})
