# Top-10 places of documents added between whole builds, and after one.
add_executable(added_share ${CMAKE_CURRENT_LIST_DIR}/added_share.cc)
target_link_libraries(added_share PRIVATE zirn_server)
set_target_properties(added_share PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
