# Exactness and cost of retrieve's pruning on the benchmark corpus; include() this from bench/CMakeLists.txt.
add_executable(prune_check ${CMAKE_CURRENT_LIST_DIR}/prune_check.cc)
target_link_libraries(prune_check PRIVATE zirn_ranking)
set_target_properties(prune_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
