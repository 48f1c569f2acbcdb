# Fails when the executable EXE is larger than MAXKIB KiB, the limit its
# target has in cmake/targets.  The file goes, as in nointerp.cmake.
file(SIZE ${EXE} size)
math(EXPR limit "${MAXKIB} * 1024")
if(size GREATER limit)
  file(REMOVE ${EXE})
  message(FATAL_ERROR "${EXE} has ${size} bytes, over its limit of ${MAXKIB} KiB")
endif()
