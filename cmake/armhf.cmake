# Cross build for 32-bit ARM Linux (hard float), the deployed target:
#   cmake -S . -B build-armhf --toolchain cmake/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triple arm-linux-gnueabihf)
set(qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

# A 32-bit target: time and file offsets must not overflow in 2038 or at 2 GiB.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
