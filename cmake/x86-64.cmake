# Release target x86-64: see its row in cmake/targets.
set(target x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
