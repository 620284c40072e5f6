# korv_test_pch: the precompiled GoogleTest and JSON headers every test binary reuses; parsing
# them is most of a test file's compile time.
function(korv_test_pch)
  if(TARGET korv_test_pch)
    return()
  endif()
  find_package(nlohmann_json 3 REQUIRED)
  set(_src ${CMAKE_BINARY_DIR}/korv_test_pch.cpp)
  file(WRITE ${_src} "// The precompiled headers' own program.\nint main() { return 0; }\n")
  # A program, so that the headers are compiled as the test programs are (position independent
  # executable code); a header compiled otherwise is not reused.
  add_executable(korv_test_pch ${_src})
  target_link_libraries(korv_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(korv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            <nlohmann/json.hpp>)
  korv_test_optimisation(korv_test_pch)
endfunction()

# korv_lib_pch: the precompiled JSON library that the platform's libraries reuse. Most platform
# sources use it, and parsing it was a quarter of their compile time; the agent's sources mostly
# do not, and loading it would cost them more than it saves.
function(korv_lib_pch)
  if(TARGET korv_lib_pch)
    return()
  endif()
  find_package(nlohmann_json 3 REQUIRED)
  set(_src ${CMAKE_BINARY_DIR}/korv_lib_pch.cpp)
  file(WRITE ${_src} "// The precompiled headers' own library.\n")
  add_library(korv_lib_pch STATIC ${_src})
  target_link_libraries(korv_lib_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(korv_lib_pch PRIVATE <nlohmann/json.hpp>)
endfunction()

# korv_use_lib_pch(TARGET): compiles a static library's sources with the precompiled JSON
# library.
function(korv_use_lib_pch name)
  korv_lib_pch()
  target_precompile_headers(${name} REUSE_FROM korv_lib_pch)
endfunction()

# korv_test_optimisation(TARGET): test programs are compiled without optimisation in every tree
# (the code they test keeps the tree's level): optimising test bodies took a third of a plain
# build and bought nothing. In the sanitizer tree the test programs' own code is not
# instrumented either (the libraries they test are, and the sanitizer runtime is linked): that
# halves their compile time. The precompiled headers must be compiled the same way to be used.
function(korv_test_optimisation name)
  target_compile_options(${name} PRIVATE -O0)
  if(KORV_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# korv_test(NAME SOURCES... LIBS ...): one GoogleTest binary registered with CTest.
# Test binaries run with their own scratch runtime directory (see platform/runtime).
# With KORV_UNIT_TESTS off only the end-to-end tests (label e2e) are built; with
# KORV_TEST_PROGRAMS off none (CI's optimised tree: the sanitizer tree's tests run against its
# programs, KORV_E2E_PROGRAMS).
function(korv_test name)
  if(NOT KORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KORV_TEST_PROGRAMS OR (NOT KORV_UNIT_TESTS AND NOT "e2e" IN_LIST T_LABELS))
    return()
  endif()
  korv_test_pch()
  add_executable(${name} ${T_SOURCES})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # GoogleTest (built by gcc) refers to string members that clang's objects carry as weak
    # copies: with the C++ library named first, the linker takes them from there instead of
    # pulling a library member for them, and with it a function a test file replaces.
    target_link_libraries(${name} PRIVATE ${T_LIBS} stdc++ GTest::gtest GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  endif()
  target_precompile_headers(${name} REUSE_FROM korv_test_pch)
  # The demo's documents are read from the checkout by absolute path: a compiler cache may make
  # __FILE__ relative to the build tree, and tests run in their own folders.
  target_compile_definitions(${name} PRIVATE KORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  korv_test_optimisation(${name})
  include(GoogleTest)
  # An end-to-end test drives built programs (kill points, restarts, fault sweeps) and takes up to
  # minutes where a unit test takes a second: a parallel ctest without timings of its own yet (a
  # fresh clone) starts them first, so that the short tests fill the end of the run instead of
  # one long test holding it while the other jobs idle. Timings of an earlier run take over.
  # CI selects by the first label: "e2e", or "unit" for a program it runs once whole
  # (scripts/test.sh) rather than a process per test. Only a test's first label reaches CTest:
  # gtest_discover_tests splits a list given to PROPERTIES into further property names.
  set(_cost 0)
  if("e2e" IN_LIST T_LABELS)
    set(_cost 1000)
    list(REMOVE_ITEM T_LABELS e2e)
    list(PREPEND T_LABELS e2e)
  else()
    list(PREPEND T_LABELS unit)
  endif()
  # NO_PRETTY_VALUES: a parameterised test is named by its name generator (or its index), never
  # by the printed bytes of its parameter, so that a failing test can be re-run by name.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS "${T_LABELS}" COST ${_cost})
endfunction()

# korv_subdirs(): add every direct subfolder that has a CMakeLists.txt.
macro(korv_subdirs)
  file(GLOB _korv_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _korv_children)
  foreach(_c IN LISTS _korv_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endmacro()

# korv_platform_library(NAME SOURCES...): a stand-in platform service; it is also linked into
# platform_all.
function(korv_platform_library name)
  add_library(${name} ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC platform_runtime)
  korv_use_lib_pch(${name})
  set_property(GLOBAL APPEND PROPERTY KORV_PLATFORM_LIBS ${name})
endfunction()

# korv_folder_library(NAME [LIBS ...]): the library of one source folder, made of every .cpp in it.
# New modules are added by adding files; the folder's CMakeLists.txt need not change.
function(korv_folder_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
  if(L_LIBS)
    if(_srcs)
      target_link_libraries(${name} PUBLIC ${L_LIBS})
    else()
      target_link_libraries(${name} INTERFACE ${L_LIBS})
    endif()
  endif()
endfunction()

# korv_test_unity(TARGET): the test program's files compiled a few at a time as one source each
# (a unity build): the GoogleTest, JSON and standard templates they all use are instantiated and
# compiled once per group instead of once per file, about half their compile time. The files of
# one folder therefore keep their file-local names apart: a helper or constant that another file
# of the folder also defines lives in a namespace named after its file, inside the anonymous one.
function(korv_test_unity name)
  if(TARGET ${name})
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# korv_folder_tests(PREFIX LIBS ... [LABELS ...] [APART FILES...]): the folder's *_test.cpp files
# linked into one test program, PREFIX_tests: one link and, where a program runs whole (CI's
# unit-test step), one start for the folder. Test names do not carry the program's name, so each
# test keeps its name for ctest -R and --gtest_filter. A file that changes the whole program for
# its tests (it replaces or wraps a library or C library function) is named under APART and gets a
# program of its own, PREFIX_<file name>, as do the ones CI builds elsewhere alone (the threaded
# tests of the thread-sanitizer tree).
# With EACH, every file keeps a program of its own (a folder whose tests still lean on state another
# file's tests leave in the process).
function(korv_folder_tests prefix)
  cmake_parse_arguments(T "EACH" "" "LIBS;LABELS;APART" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_together "")
  foreach(src IN LISTS _tests)
    get_filename_component(n ${src} NAME_WE)
    get_filename_component(f ${src} NAME)
    if(T_EACH OR f IN_LIST T_APART)
      korv_test(${prefix}_${n} SOURCES ${src} LIBS ${T_LIBS} LABELS ${T_LABELS})
    else()
      list(APPEND _together ${src})
    endif()
  endforeach()
  if(_together)
    korv_test(${prefix}_tests SOURCES ${_together} LIBS ${T_LIBS} LABELS ${T_LABELS})
    korv_test_unity(${prefix}_tests)
  endif()
endfunction()
