# Steps of the R package tests, run by ctest:
#
#   cmake -DSTEP=build -DR=... -DROOT=... -DWORK=... -P package.cmake
#     plain R CMD build of ROOT/bindings/r, once from the checkout and once
#     from an export of it (git archive of HEAD; in a checkout with changes
#     not yet committed, the files git would commit), each in its own folder
#     of WORK; both tarballs must hold the same files with the same bytes
#     (DESCRIPTION aside, which R stamps with the time), and the export's is
#     the one the other steps take (WORK/tesqa_VERSION.tar.gz); DESCRIPTION's
#     version must be the project's (VERSION)
#   cmake -DSTEP=install -DR=... -DWORK=... -DLIBRARY=... [-DFILES=no] -P package.cmake
#     R CMD INSTALL of that tarball into a fresh LIBRARY, its output kept in
#     LIBRARY.log; FILES=no installs it as configure.win does, without the
#     file layer
#   cmake -DSTEP=sources -DROOT=... -DLOG=... -DFILES=ON|OFF -P package.cmake
#     the sources the install compiled and linked are exactly those
#     matrix/sources.txt names for libtesqa_matrix (its [engine] section and
#     its [files] section, or matrix/no_files.cpp in its place), the
#     per-pair routines, the select library's (those its CMake target
#     lists) and the package's glue, each from its own path in the project
#   cmake -DSTEP=check -DR=... -DWORK=... -P package.cmake
#     R CMD check --as-cran --no-manual of that tarball; fails on any ERROR
#     or WARNING (NOTEs are printed)

cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# The one tarball in a folder.
function(tarball folder result)
  file(GLOB found "${folder}/tesqa_*.tar.gz")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one package tarball in ${folder}, found: ${found}")
  endif()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# The file names (paths from the top of the project) of one section of
# matrix/sources.txt.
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
      list(APPEND names ${line})
    endif()
  endforeach()
  set(${result} ${names} PARENT_SCOPE)
endfunction()

# The project as a release of it holds it, in folder: what git archive
# gives, or for a checkout with changes not committed yet, the files git
# would commit (tracked and new, not ignored).
function(export_tree folder)
  execute_process(COMMAND git -C "${ROOT}" status --porcelain
                  RESULT_VARIABLE status OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ROOT} is not a git checkout; the package is built from an export of one")
  endif()
  if(changes STREQUAL "")
    message("export: git archive HEAD")
    execute_process(COMMAND git -C "${ROOT}" archive --format=tar HEAD
                    COMMAND tar -x -f - -C "${folder}"
                    RESULT_VARIABLE status)
  else()
    message("export: the checkout has changes not committed; the files git would commit")
    execute_process(COMMAND git -C "${ROOT}" ls-files -z --cached --others --exclude-standard
                    COMMAND tar -C "${ROOT}" -c --null -T - --ignore-failed-read -f -
                    COMMAND tar -x -f - -C "${folder}"
                    RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "exporting ${ROOT} failed (${status})")
  endif()
endfunction()

# The files of a tarball, extracted into folder, as a sorted list.
function(contents file folder result)
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  run(tar -x -z -f "${file}" -C "${folder}")
  file(GLOB_RECURSE files RELATIVE "${folder}" LIST_DIRECTORIES false "${folder}/*")
  list(SORT files)
  set(${result} ${files} PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "build")
  # DESCRIPTION is read before anything of the package runs, so it states
  # the version itself: the project's, from VERSION.
  file(STRINGS "${ROOT}/VERSION" version LIMIT_COUNT 1)
  file(STRINGS "${ROOT}/bindings/r/DESCRIPTION" described REGEX "^Version:")
  if(NOT described STREQUAL "Version: ${version}")
    message(FATAL_ERROR "bindings/r/DESCRIPTION says '${described}', but VERSION says ${version}")
  endif()
  foreach(kind checkout export)
    file(REMOVE_RECURSE "${WORK}/${kind}")
    file(MAKE_DIRECTORY "${WORK}/${kind}")
  endforeach()
  file(GLOB old "${WORK}/tesqa_*.tar.gz")
  if(old)
    file(REMOVE ${old})
  endif()
  set(tree "${WORK}/export/tree")
  file(MAKE_DIRECTORY "${tree}")
  export_tree("${tree}")
  # The R CMD build a user runs: in a checkout, and in an unpacked release.
  execute_process(COMMAND "${R}" CMD build "${ROOT}/bindings/r" WORKING_DIRECTORY "${WORK}/checkout"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "R CMD build of the checkout failed (${status})")
  endif()
  execute_process(COMMAND "${R}" CMD build "${tree}/bindings/r" WORKING_DIRECTORY "${WORK}/export"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "R CMD build of the export failed (${status})")
  endif()
  tarball("${WORK}/checkout" from_checkout)
  tarball("${WORK}/export" from_export)
  contents("${from_checkout}" "${WORK}/checkout/unpacked" a)
  contents("${from_export}" "${WORK}/export/unpacked" b)
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "the tarballs from the checkout and from the export hold different files:\n"
                        "  checkout: ${a}\n  export:   ${b}")
  endif()
  foreach(f IN LISTS a)
    if(NOT f STREQUAL "tesqa/DESCRIPTION")
      file(SHA256 "${WORK}/checkout/unpacked/${f}" x)
      file(SHA256 "${WORK}/export/unpacked/${f}" y)
      if(NOT x STREQUAL y)
        message(FATAL_ERROR "${f} differs between the tarballs from the checkout and from the export")
      endif()
    endif()
  endforeach()
  # Every source the list names is in the tarball, as a file.
  section(engine engine)
  section(files layer)
  foreach(f IN LISTS engine layer)
    if(NOT "tesqa/src/${f}" IN_LIST a)
      message(FATAL_ERROR "the tarball lacks src/${f}, which matrix/sources.txt lists")
    endif()
  endforeach()
  get_filename_component(name "${from_export}" NAME)
  file(COPY "${from_export}" DESTINATION "${WORK}")
  list(LENGTH a count)
  message("${name}: the same ${count} files from the checkout and from the export")
elseif(STEP STREQUAL "install")
  file(REMOVE_RECURSE "${LIBRARY}")
  file(MAKE_DIRECTORY "${LIBRARY}")
  if(FILES STREQUAL "no")
    set(ENV{TESQA_FILES} no)
  endif()
  tarball("${WORK}" file)
  run("${R}" CMD INSTALL --no-test-load "--library=${LIBRARY}" "${file}")
  file(WRITE "${LIBRARY}.log" "${output}")
elseif(STEP STREQUAL "sources")
  file(READ "${LOG}" log)
  section(engine expected)
  if(FILES)
    section(files layer)
  else()
    set(layer matrix/no_files.cpp)
  endif()
  # The select library's sources, as its CMake target lists them.
  file(READ "${ROOT}/select/CMakeLists.txt" select)
  if(NOT select MATCHES "add_library\\(tesqa_select SHARED ([^)]*)\\)")
    message(FATAL_ERROR "select/CMakeLists.txt has no add_library(tesqa_select SHARED ...)")
  endif()
  string(REGEX MATCHALL "[A-Za-z0-9_]+\\.cpp" select "${CMAKE_MATCH_1}")
  list(TRANSFORM select PREPEND select/)
  list(APPEND expected ${layer} src/mismatch.cpp src/grid.cpp ${select} tesqa_r.cpp select_r.cpp)
  list(SORT expected)
  # What the compiler was given (-c PATH.cpp), and what the shared object
  # was linked from (one object a source, named after its file).
  string(REGEX MATCHALL "-c [A-Za-z0-9_/]+\\.cpp" compiled "${log}")
  string(REGEX REPLACE "-c ([A-Za-z0-9_/]+\\.cpp)" "\\1" compiled "${compiled}")
  list(SORT compiled)
  string(REGEX MATCH "-o tesqa\\.so[^\n]*" link "${log}")
  string(REGEX MATCHALL "[A-Za-z0-9_]+\\.o" linked "${link}")
  string(REGEX REPLACE "\\.o" "" linked "${linked}")
  list(SORT linked)
  set(objects "")
  foreach(f IN LISTS expected)
    get_filename_component(base "${f}" NAME_WE)
    list(APPEND objects ${base})
  endforeach()
  list(SORT objects)
  if(NOT compiled STREQUAL expected OR NOT linked STREQUAL objects)
    message(FATAL_ERROR "the package does not build exactly the library's sources:\n"
                        "  expected: ${expected}\n  compiled: ${compiled}\n  linked:   ${linked}")
  endif()
  list(LENGTH expected count)
  message("the package compiles and links the ${count} sources of the list: ${expected}")
elseif(STEP STREQUAL "check")
  tarball("${WORK}" file)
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
  message(FATAL_ERROR "STEP must be build, install, sources or check")
endif()
