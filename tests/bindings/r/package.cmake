# Steps of the R package tests, run by ctest:
#
#   cmake -DSTEP=install -DR=... -DPACKAGE=bindings/r -DWORK=... -DLIBRARY=... -P package.cmake
#     a source tarball in WORK by the package's tools/build-package.sh, then
#     R CMD INSTALL of it into a fresh LIBRARY
#   cmake -DSTEP=check -DR=... -DPACKAGE=... -DWORK=... -P package.cmake
#     R CMD check --as-cran --no-manual of that tarball; fails on any ERROR
#     or WARNING (NOTEs are printed)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(tarball result)
  file(GLOB found "${WORK}/tesqa_*.tar.gz")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one package tarball in ${WORK}, found: ${found}")
  endif()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${LIBRARY}")
  file(MAKE_DIRECTORY "${LIBRARY}")
  set(ENV{R} "${R}")
  run(sh "${PACKAGE}/tools/build-package.sh" "${WORK}")
  tarball(file)
  run("${R}" CMD INSTALL --no-test-load "--library=${LIBRARY}" "${file}")
elseif(STEP STREQUAL "check")
  tarball(file)
  set(dir "${WORK}/check")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${R}" CMD check --as-cran --no-manual "--output=${dir}" "${file}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT status EQUAL 0)
    file(GLOB logs "${dir}/*.Rcheck/00check.log" "${dir}/*.Rcheck/tests/*.Rout.fail"
                   "${dir}/*.Rcheck/00install.out")
    foreach(log ${logs})
      file(READ "${log}" text)
      message("---- ${log}\n${text}")
    endforeach()
    message(FATAL_ERROR "R CMD check failed (${status})")
  endif()
  string(REGEX MATCH "Status: [^\n]*" verdict "${out}")
  if(verdict MATCHES "ERROR|WARNING")
    message(FATAL_ERROR "R CMD check: ${verdict}")
  endif()
  message("R CMD check: ${verdict}")
else()
  message(FATAL_ERROR "STEP must be install or check")
endif()
