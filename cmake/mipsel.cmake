# Release target mipsel: see its row in cmake/targets.
set(target mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
