# The chunker's benchmark; include() this from bench/CMakeLists.txt.
add_executable(chunker_bench ${CMAKE_CURRENT_LIST_DIR}/chunker_bench.cc)
target_link_libraries(chunker_bench PRIVATE zirn_ingest)
set_target_properties(chunker_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
