# Release target riscv64: see its row in cmake/targets.
set(target riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
