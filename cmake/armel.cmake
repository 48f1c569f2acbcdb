# Release target armel: see its row in cmake/targets.
set(target armel)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
