# Relevance on a judged collection through the real pipeline (bench/relevance.run.sh drives it).
add_executable(relevance_bench ${CMAKE_CURRENT_LIST_DIR}/relevance.cc)
target_link_libraries(relevance_bench PRIVATE zirn_server)
set_target_properties(relevance_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
