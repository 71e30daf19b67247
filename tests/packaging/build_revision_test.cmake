# The front-end identity's revision is the HEAD of the checkout whose top is
# the source directory, and 40 zeros for sources inside some other checkout
# (or none).
#   cmake -DSCRIPT=<build_revision.cmake> -DWORK_DIR=... -DGIT_EXECUTABLE=<git> -P build_revision_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/checkout/copy")

function(git)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${WORK_DIR}/checkout" -c user.name=t -c user.email=t@t
                          -c commit.gpgsign=false ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()
git(init -q)
git(commit -q --allow-empty -m revision)
git(rev-parse HEAD)
set(head "${output}")

# The revision written for sources in `dir`.
function(revision_of dir)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${dir} -DOUTPUT=${WORK_DIR}/revision.h -DVERSION=0.2.4
                          -DGIT_EXECUTABLE=${GIT_EXECUTABLE} -P "${SCRIPT}")
  file(READ "${WORK_DIR}/revision.h" header)
  string(REGEX MATCH "kBuildRevision = \"([0-9a-f]*)" _ "${header}")
  set(revision "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

set(zeros "0000000000000000000000000000000000000000")
foreach(case "checkout:${head}" "checkout/copy:${zeros}" ".:${zeros}")
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 dir)
  list(GET case 1 expected)
  revision_of("${WORK_DIR}/${dir}")
  if(NOT revision STREQUAL expected)
    message(FATAL_ERROR "sources in ${dir}: revision '${revision}', expected '${expected}'")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
