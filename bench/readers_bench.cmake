# The document readers' benchmark; include() this from bench/CMakeLists.txt.
add_executable(readers_bench ${CMAKE_CURRENT_LIST_DIR}/readers_bench.cc)
target_link_libraries(readers_bench PRIVATE zirn_ingest)
set_target_properties(readers_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
