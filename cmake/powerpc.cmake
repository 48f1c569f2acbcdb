# Release target powerpc: see its row in cmake/targets.  musl's long double
# is double, where Debian's compiler makes it 128 bits for glibc's sake.
set(target powerpc)
set(options -mlong-double-64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
