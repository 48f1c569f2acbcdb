# Cross build for s390x, a big-endian target, to check that nothing depends
# on the host's byte order:
#   cmake -S . -B build-s390x --toolchain cmake/s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(triple s390x-linux-gnu)
set(qemu qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
