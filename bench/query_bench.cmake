# Query interpretation and expansion benchmark; include() this from bench/CMakeLists.txt.
add_executable(query_bench ${CMAKE_CURRENT_LIST_DIR}/query_bench.cc)
target_link_libraries(query_bench PRIVATE zirn_ranking)
set_target_properties(query_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
