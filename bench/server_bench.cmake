# zirn-server load benchmark helper (bench/http_load.sh drives it).
add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cc)
target_link_libraries(server_bench PRIVATE zirn_corpus_keeper zirn_engine zirn_common)
set_target_properties(server_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
