# lt_add_kernel_test(<name> SOURCES <files...> [LIBS <targets...>])
# Builds a doctest program for plain C++ kernels into ${LT_KERNEL_TEST_DIR} (inside the build tree,
# never installed into the wheel) and lists it in that folder's manifest, which
# tests/test_kernels.py reads to run every such program of the build under test.
set(LT_KERNEL_TEST_DIR "${CMAKE_BINARY_DIR}/kernel-tests")
set(LT_KERNEL_TEST_MANIFEST "${LT_KERNEL_TEST_DIR}/manifest.txt")
set(LT_KERNEL_TEST_MAIN "${CMAKE_SOURCE_DIR}/tests/kernels/doctest_main.cpp")

find_path(LT_DOCTEST_INCLUDE_DIR "doctest/doctest.h")
file(MAKE_DIRECTORY "${LT_KERNEL_TEST_DIR}")
if(LT_DOCTEST_INCLUDE_DIR)
  file(WRITE "${LT_KERNEL_TEST_MANIFEST}" "")
else()
  message(WARNING "doctest/doctest.h not found (Debian package doctest-dev; scripts/setup.sh "
                  "installs it): the C++ kernel tests are not built")
  file(WRITE "${LT_KERNEL_TEST_MANIFEST}" "# missing doctest/doctest.h\n")
endif()

function(lt_add_kernel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT LT_DOCTEST_INCLUDE_DIR)
    return()
  endif()
  set(target "kernel_test_${name}")
  add_executable(${target} ${ARG_SOURCES} "${LT_KERNEL_TEST_MAIN}")
  target_include_directories(${target} PRIVATE "${LT_DOCTEST_INCLUDE_DIR}")
  target_link_libraries(${target} PRIVATE lt_kernels ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    RUNTIME_OUTPUT_DIRECTORY "${LT_KERNEL_TEST_DIR}")
  file(APPEND "${LT_KERNEL_TEST_MANIFEST}" "${name}\n")
endfunction()
