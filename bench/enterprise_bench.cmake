# Enterprise-mode load helper (bench/http_load.sh drives it).
add_executable(enterprise_bench ${CMAKE_CURRENT_LIST_DIR}/enterprise_bench.cc)
target_link_libraries(enterprise_bench PRIVATE zirn_enterprise zirn_server zirn_corpus_keeper zirn_engine zirn_common)
set_target_properties(enterprise_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
