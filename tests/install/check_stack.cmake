# Fails unless each of FILES (a ;-separated list of ELF files) asks for a
# stack that is not executable: a library or program that asks for one
# makes the loader turn execution on for the whole process's stack.
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${READELF} -lW ${file} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${file}")
  endif()
  if(NOT headers MATCHES "GNU_STACK[^\n]* RW  ")
    string(REGEX MATCH "GNU_STACK[^\n]*" stack "${headers}")
    message(SEND_ERROR "${file} asks for an executable stack: ${stack}")
  endif()
endforeach()
