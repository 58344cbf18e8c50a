# Wave, spatial and block routing stages; include()d by bench/CMakeLists.txt.
add_executable(wave_bench ${CMAKE_CURRENT_LIST_DIR}/wave_bench.cc)
target_link_libraries(wave_bench PRIVATE zirn_ranking)
set_target_properties(wave_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
