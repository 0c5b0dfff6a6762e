# The tools the tests run, looked up once for every test folder.  Whatever
# is missing is named with the Debian package that brings it, and the tests
# that need it are left out; GoogleTest alone is needed for any test at all.
#
#   TESQA_HAVE_GTEST          GoogleTest (libgtest-dev)
#   TESQA_PYTHON              a python3 with NumPy (python3-numpy); Debian's
#                             /usr/bin/python3 first, which has its packages
#   TESQA_PYTHON_HAS_<MOD>    further modules of that python3 (BUILD: python3-build)
#   TESQA_RSCRIPT             Rscript (r-base-core)
#   TESQA_R                   R, for building and checking the R package (r-base-dev)
#   TESQA_PLINK               plink1.9, as an independent reader of filesets (plink1.9)
#   TESQA_PLINK2              plink2 (plink2)

# A Windows build runs its own test programs under Wine and needs none of these.
if(WIN32)
  return()
endif()

find_package(GTest QUIET)
if(GTest_FOUND OR GTEST_FOUND)
  set(TESQA_HAVE_GTEST ON)
  find_package(Threads REQUIRED)
else()
  set(TESQA_HAVE_GTEST OFF)
  message(WARNING "TESQA_BUILD_TESTS: GoogleTest not found (Debian: libgtest-dev), so no test is "
                  "built.  Install it, or configure with -DTESQA_BUILD_TESTS=OFF.")
  return()
endif()

function(tesqa_missing what package)
  message(STATUS "Tests: ${what} not found (Debian: ${package}); the tests that need it are off")
endfunction()

if(NOT TESQA_PYTHON)
  foreach(candidate /usr/bin/python3 python3)
    find_program(python_candidate ${candidate})
    if(python_candidate)
      execute_process(COMMAND ${python_candidate} -c "import numpy"
                      RESULT_VARIABLE numpy_missing OUTPUT_QUIET ERROR_QUIET)
      if(NOT numpy_missing)
        set(TESQA_PYTHON ${python_candidate} CACHE FILEPATH "python3 with NumPy for the tests")
        break()
      endif()
    endif()
    unset(python_candidate CACHE)
  endforeach()
  unset(python_candidate CACHE)
endif()
if(TESQA_PYTHON)
  foreach(module matplotlib sklearn pytest setuptools venv)
    string(TOUPPER ${module} upper)
    execute_process(COMMAND ${TESQA_PYTHON} -c "import ${module}"
                    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(missing)
      set(TESQA_PYTHON_HAS_${upper} OFF)
    else()
      set(TESQA_PYTHON_HAS_${upper} ON)
    endif()
  endforeach()
  # python3-build; -I, so that a folder named build where CMake runs is not
  # taken for it.
  execute_process(COMMAND ${TESQA_PYTHON} -I -c "import build.util"
                  RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(missing)
    set(TESQA_PYTHON_HAS_BUILD OFF)
  else()
    set(TESQA_PYTHON_HAS_BUILD ON)
  endif()
else()
  tesqa_missing("python3 with NumPy" python3-numpy)
endif()

find_program(TESQA_RSCRIPT Rscript)
if(NOT TESQA_RSCRIPT)
  tesqa_missing(Rscript r-base-core)
endif()
find_program(TESQA_R R)
find_program(TESQA_PLINK plink1.9)
if(NOT TESQA_PLINK)
  tesqa_missing(plink1.9 plink1.9)
endif()
find_program(TESQA_PLINK2 plink2)
