# zirn_folder(NAME <lib> [DEPS <targets...>] [PKG <pkg-config modules...>])
#
# One static library per source folder, built from every *.cc below it except
# tests (*_test.cc), programs (main_*.cc) and fuzz targets (fuzz_*.cc).
#   *_test.cc      -> one gtest binary "<lib>_tests", registered with CTest
#   *_fixtures.cc  -> helpers compiled into that test binary only
#   main_<name>.cc -> program "zirn-<name>" linked against the library
#   fuzz_<name>.cc -> libFuzzer target "fuzz-<name>" when ZIRN_FUZZ is on,
#                     with fuzz_<name>.dict as build-fuzz/fuzz/fuzz-<name>.dict
# New files are picked up without editing CMake (CONFIGURE_DEPENDS).
function(zirn_folder)
  cmake_parse_arguments(Z "" "NAME" "DEPS;PKG;LIBS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(main_sources "")
  set(fuzz_sources "")
  foreach(src ${all_sources})
    get_filename_component(base ${src} NAME)
    if(base MATCHES "_test\\.cc$" OR base MATCHES "_fixtures\\.cc$")
      list(APPEND test_sources ${src})
    elseif(base MATCHES "^main_")
      list(APPEND main_sources ${src})
    elseif(base MATCHES "^fuzz_")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "/testdata/")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  add_library(${Z_NAME} STATIC ${lib_sources})
  target_include_directories(${Z_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${Z_NAME} PUBLIC ${Z_DEPS} ${Z_LIBS} Threads::Threads)
  foreach(pkg ${Z_PKG})
    string(MAKE_C_IDENTIFIER "pc_${pkg}" var)
    string(TOUPPER ${var} var)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${Z_NAME} PUBLIC PkgConfig::${var})
  endforeach()
  target_precompile_headers(${Z_NAME} PRIVATE
    <string> <string_view> <vector> <memory> <optional> <unordered_map>
    <map> <mutex> <functional> <algorithm>)

  if(test_sources)
    add_executable(${Z_NAME}_tests ${test_sources})
    target_link_libraries(${Z_NAME}_tests PRIVATE ${Z_NAME} zirn_test_support
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(${Z_NAME}_tests PRIVATE
      <gtest/gtest.h> <string> <vector> <memory>)
    gtest_discover_tests(${Z_NAME}_tests
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ZIRN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "ZIRN_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  endif()

  foreach(src ${main_sources})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "^main_" "" prog ${base})
    string(REPLACE "_" "-" prog ${prog})
    add_executable(zirn-${prog} ${src})
    target_link_libraries(zirn-${prog} PRIVATE ${Z_NAME})
    # Shared libraries the build carries (llama.cpp) sit in <build>/lib.
    set_target_properties(zirn-${prog} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
                          BUILD_RPATH "\$ORIGIN/../lib")
    # Documents are read in worker processes: whatever reads one needs the worker.
    if(TARGET zirn-read-worker AND NOT prog STREQUAL "read-worker")
      add_dependencies(zirn-${prog} zirn-read-worker)
    endif()
  endforeach()
  if(TARGET zirn-read-worker AND TARGET ${Z_NAME}_tests)
    add_dependencies(${Z_NAME}_tests zirn-read-worker)
  endif()

  if(ZIRN_FUZZ)
    foreach(src ${fuzz_sources})
      get_filename_component(base ${src} NAME_WE)
      string(REGEX REPLACE "^fuzz_" "" target ${base})
      string(REPLACE "_" "-" target ${target})
      add_executable(fuzz-${target} ${src})
      target_compile_options(fuzz-${target} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(fuzz-${target} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(fuzz-${target} PRIVATE ${Z_NAME})
      set_target_properties(fuzz-${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
      # fuzz_<name>.dict beside the source: the tokens of its format
      # (nesting among them), copied beside the binary for -dict=.
      get_filename_component(dir ${src} DIRECTORY)
      if(EXISTS ${dir}/${base}.dict)
        configure_file(${dir}/${base}.dict ${PROJECT_BINARY_DIR}/fuzz/fuzz-${target}.dict COPYONLY)
      endif()
    endforeach()
  endif()
endfunction()

# zirn_unprivileged_test(<test binary target> <Suite.Case>)
#
# Registers one case of a folder's gtest binary to run as an unprivileged
# user: checks of file permissions pass for root whatever the code does, and
# CI runs as root. The case runs through tests/support/run_unprivileged.sh
# (as `nobody` when the suite runs as root) and must not skip.
function(zirn_unprivileged_test target case_name)
  add_test(NAME unprivileged.${case_name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/run_unprivileged.sh
                   $<TARGET_FILE:${target}> ${case_name})
  set_tests_properties(unprivileged.${case_name} PROPERTIES
    ENVIRONMENT "ZIRN_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZIRN_BINARY_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 300)
endfunction()
