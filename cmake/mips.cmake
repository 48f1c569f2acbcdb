# Release target mips: see its row in cmake/targets.
set(target mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
