# What a change costs beside a full rebuild; include()d by bench/CMakeLists.txt.
add_executable(incremental_bench ${CMAKE_CURRENT_LIST_DIR}/incremental_bench.cc)
target_link_libraries(incremental_bench PRIVATE zirn_corpus_keeper zirn_ranking zirn_ingest)
set_target_properties(incremental_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
