# Release target armhf: see its row in cmake/targets.
set(target armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
