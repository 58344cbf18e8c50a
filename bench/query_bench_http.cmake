# POST /query and /query/stream end to end (run on demand, never in CTest).
if(TARGET zirn_server)
  add_executable(query_bench_http ${CMAKE_CURRENT_LIST_DIR}/query_bench_http.cc)
  target_include_directories(query_bench_http PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(query_bench_http PRIVATE zirn_server)
  set_target_properties(query_bench_http PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()
