# lt_add_module(<dotted.name> SOURCES <files...>)
# Builds one extension module importable as <dotted.name>: staged under LT_STAGE_DIR for tests and
# the demo, installed at the same package path for the wheel.
function(lt_add_module dotted)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" pkgdir)
  string(REPLACE "." "_" target "${dotted}")

  pybind11_add_module(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE lt_common ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  if(LT_STAGE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${LT_STAGE_DIR}/${pkgdir}")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${pkgdir}")
endfunction()
