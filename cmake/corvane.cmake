# Helpers shared by every module's CMakeLists.txt.

# corvane_module(<name> SOURCES <files...> [DEPS <targets...>])
# Builds the static library corvane_<name> and adds it to corvane_core.
# Module names may contain '/', which becomes '_' (dht/rpc -> corvane_dht_rpc).
function(corvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" tname "${name}")
  add_library(corvane_${tname} STATIC ${M_SOURCES})
  target_include_directories(corvane_${tname} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${tname} PUBLIC ${M_DEPS})
  target_link_libraries(corvane_core INTERFACE corvane_${tname})
endfunction()

# corvane_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; every TEST becomes its own ctest entry.
function(corvane_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} corvane_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  # Executables with threaded tests are collected so the ThreadSanitizer pass builds only them.
  if("threads" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY CORVANE_THREAD_TESTS ${name})
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, so modules can be
# added without editing a shared list.
macro(corvane_add_subdirs)
  file(GLOB _children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
