# The corpus keeper's benchmark; include() this from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(corpus_bench ${CMAKE_CURRENT_LIST_DIR}/corpus_bench.cc)
target_link_libraries(corpus_bench PRIVATE zirn_corpus_keeper benchmark::benchmark)
set_target_properties(corpus_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
