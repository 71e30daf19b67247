# Installs the build tree into a scratch prefix, then: an outside project
# finds the package and loads the library; the installed files keep no path
# of the build tree; the installed talvexc finds the library and the test
# host by itself.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=... -DCXX=...
#         -DLIBDIR=... -DREADELF=... -DEXAMPLES_DIR=... -P install_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

# Runs a command in WORK_DIR; its stdout goes to `output`, and a failure
# fails the test with everything it printed.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

run("${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/load_frontend")
if(NOT output MATCHES "^0\\.2\\.4:[0-9a-f]+\n$")
  message(FATAL_ERROR "the loaded library's identity: '${output}'")
endif()

foreach(file "${LIBDIR}/libtalvex_frontend.so" "${LIBDIR}/libtalvex_testhost.so" bin/talvexc)
  run("${READELF}" -d "${prefix}/${file}")
  string(FIND "${output}" "${BUILD_DIR}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${file} keeps a build-tree path:\n${output}")
  endif()
endforeach()
run("${READELF}" -d "${prefix}/${LIBDIR}/libtalvex_frontend.so")
if(NOT output MATCHES "soname: \\[libtalvex_frontend\\.so\\.0\\.2\\]")
  message(FATAL_ERROR "the library's soname:\n${output}")
endif()

run("${prefix}/bin/talvexc" post-order "${EXAMPLES_DIR}/ptx_barrier_kernel.json")
if(NOT output MATCHES "^op#0 ir.Var: n\n")
  message(FATAL_ERROR "the installed talvexc printed:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
