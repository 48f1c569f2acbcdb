# Release target aarch64: see its row in cmake/targets.
set(target aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
