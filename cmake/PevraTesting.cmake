# pevra_add_test(<name> [GUI] SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# One GoogleTest executable registered in ctest as one test, labelled by area so that
# `ctest -L <label>` runs one area; each also carries the name of its folder under tests/
# (core, server, ui…) as a label. The shared main (tests/support) starts a QCoreApplication,
# or a QApplication with GUI (screen tests run on the offscreen platform).
find_package(GTest REQUIRED)

function(pevra_add_test name)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${name} PRIVATE pevra_test_support_gui ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE pevra_test_support ${T_LIBS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" folder "${folder}")
  list(APPEND T_LABELS ${folder})
  list(REMOVE_DUPLICATES T_LABELS)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;PEVRA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp;${T_ENV}")
endfunction()
