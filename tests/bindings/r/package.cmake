# Steps of the R package tests, run by ctest:
#
#   cmake -DSTEP=install -DR=... -DPACKAGE=bindings/r -DWORK=... -DLIBRARY=... [-DFILES=no] -P package.cmake
#     a source tarball in WORK by the package's tools/build-package.sh (made
#     once, the first install's), then R CMD INSTALL of it into a fresh
#     LIBRARY, its output kept in LIBRARY.log; FILES=no installs it as
#     configure.win does, without the file layer
#   cmake -DSTEP=sources -DROOT=... -DLOG=... -DFILES=ON|OFF -P package.cmake
#     the sources the install compiled and linked are exactly those
#     matrix/sources.txt names for libtesqa_matrix (its [engine] section and
#     its [files] section, or matrix/no_files.cpp in its place), the
#     per-pair routines, the select library's and the package's glue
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

# The file names (without .cpp) of one section of matrix/sources.txt.
function(section name result)
  file(STRINGS "${ROOT}/matrix/sources.txt" lines)
  set(inside FALSE)
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[(.*)\\]$")
      set(inside FALSE)
      if(CMAKE_MATCH_1 STREQUAL name)
        set(inside TRUE)
      endif()
    elseif(inside AND NOT line STREQUAL "")
      get_filename_component(base "${line}" NAME_WE)
      list(APPEND names ${base})
    endif()
  endforeach()
  set(${result} ${names} PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${LIBRARY}")
  file(MAKE_DIRECTORY "${LIBRARY}")
  set(ENV{R} "${R}")
  if(FILES STREQUAL "no")
    set(ENV{TESQA_FILES} no)
    tarball(file)
  else()
    run(sh "${PACKAGE}/tools/build-package.sh" "${WORK}")
    tarball(file)
  endif()
  run("${R}" CMD INSTALL --no-test-load "--library=${LIBRARY}" "${file}")
  file(WRITE "${LIBRARY}.log" "${output}")
elseif(STEP STREQUAL "sources")
  file(READ "${LOG}" log)
  section(engine expected)
  if(FILES)
    section(files layer)
  else()
    set(layer no_files)
  endif()
  list(APPEND expected ${layer} mismatch grid tesqa_r select_r)
  foreach(f reml betas selection)
    if(EXISTS "${ROOT}/select/${f}.cpp")
      list(APPEND expected ${f})
    endif()
  endforeach()
  list(SORT expected)
  # What the compiler was given (-c NAME.cpp), and what the shared object
  # was linked from.
  string(REGEX MATCHALL "-c [A-Za-z0-9_]+\\.cpp" compiled "${log}")
  string(REGEX REPLACE "-c ([A-Za-z0-9_]+)\\.cpp" "\\1" compiled "${compiled}")
  list(SORT compiled)
  string(REGEX MATCH "-o tesqa\\.so[^\n]*" link "${log}")
  string(REGEX MATCHALL "[A-Za-z0-9_]+\\.o" linked "${link}")
  string(REGEX REPLACE "\\.o" "" linked "${linked}")
  list(SORT linked)
  if(NOT compiled STREQUAL expected OR NOT linked STREQUAL expected)
    message(FATAL_ERROR "the package does not build exactly the library's sources:\n"
                        "  expected: ${expected}\n  compiled: ${compiled}\n  linked:   ${linked}")
  endif()
  list(LENGTH expected count)
  message("the package compiles and links the ${count} sources of the list: ${expected}")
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
  message(FATAL_ERROR "STEP must be install, sources or check")
endif()
