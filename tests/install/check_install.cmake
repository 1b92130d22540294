# Installs the build into a scratch prefix, then builds consumer.c against
# it twice, through pkg-config and through find_package(ovu), and runs the
# programs (under EMULATOR when cross-compiling).
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE})
endif()

# pkg-config, finding ovu.pc in the scratch prefix first.
file(GLOB pc_file ${prefix}/lib*/pkgconfig/ovu.pc ${prefix}/lib/*/pkgconfig/ovu.pc)
if(NOT pc_file)
  message(FATAL_ERROR "ovu.pc not installed under ${prefix}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
# A caller's flags are the header's folder alone: nothing of the transform
# library the build used.
run(${PKG_CONFIG} --cflags ovu)
string(STRIP "${last_output}" pc_cflags)
string(REGEX REPLACE "^-I" "" include_dir "${pc_cflags}")
if(NOT pc_cflags MATCHES "^-I[^ ]+$" OR NOT EXISTS "${include_dir}/ovu.h")
  message(FATAL_ERROR "pkg-config --cflags ovu gives '${pc_cflags}', not the installed header's folder alone")
endif()
run(${PKG_CONFIG} --cflags --libs ovu)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${PKG_CONFIG} --variable=libdir ovu)
string(STRIP "${last_output}" libdir)
run(${C_COMPILER} ${SOURCE_DIR}/consumer.c ${pc_flags} ${sanitize_flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/consumer_pkgconfig)
run(${EMULATOR} ${WORK_DIR}/consumer_pkgconfig)
message(STATUS "pkg-config: ${last_output}")

# find_package(ovu), with the same toolchain as the library.
set(config_args -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
if(TOOLCHAIN)
  list(APPEND config_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} ${config_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
foreach(program consumer_shared consumer_static)
  run(${EMULATOR} ${WORK_DIR}/consumer-build/${program})
  message(STATUS "find_package ${program}: ${last_output}")
endforeach()
