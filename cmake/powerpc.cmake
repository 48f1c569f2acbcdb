# Release target powerpc: see its row in cmake/targets.  musl's long double
# is double, where Debian's compiler makes it 128 bits for glibc's sake.
# The e500 cores of OpenWrt's mpc85xx have no classic floating-point unit:
# a function called once stays out of line, so that musl's printf does not
# save floating-point registers on entry for the formatting of floats,
# which would otherwise be inlined into it; no floating-point instruction
# then runs unless a float is printed, which gre never does.
set(target powerpc)
set(options "-mlong-double-64 -fno-inline-functions-called-once")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
