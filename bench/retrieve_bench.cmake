# Retrieve latency, one source for two builds; include() this from bench/CMakeLists.txt.
add_executable(retrieve_bench ${CMAKE_CURRENT_LIST_DIR}/retrieve_bench.cc)
target_link_libraries(retrieve_bench PRIVATE zirn_ranking)
set_target_properties(retrieve_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
