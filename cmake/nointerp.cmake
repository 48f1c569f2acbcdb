# Fails when the executable EXE names a program interpreter: it would then
# need a dynamic loader and shared libraries on the device.  The file goes,
# so that the next build links it again instead of taking it as done.
execute_process(COMMAND ${READELF} -l ${EXE}
  OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
if(headers MATCHES "INTERP")
  file(REMOVE ${EXE})
  message(FATAL_ERROR "${EXE} is not static: it has a program interpreter")
endif()
