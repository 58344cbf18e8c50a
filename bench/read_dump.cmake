# The whole text of files as a program reads them; include() this from
# bench/CMakeLists.txt.
add_executable(read_dump ${CMAKE_CURRENT_LIST_DIR}/read_dump.cc)
target_link_libraries(read_dump PRIVATE zirn_ingest)
set_target_properties(read_dump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
                      BUILD_RPATH "\$ORIGIN/../lib")
add_dependencies(read_dump zirn-read-worker)
