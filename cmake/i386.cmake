# Release target i386: see its row in cmake/targets.  Debian's compiler
# makes code for the i686, whose cmov the Pentium MMX and Geode boards of
# OpenWrt's i386_pentium-mmx lack; Debian's musl has none.
set(target i386)
set(options -march=i586)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
