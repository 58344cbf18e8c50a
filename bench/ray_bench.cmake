# The ray engine's benchmark; include() this from bench/CMakeLists.txt.
add_executable(ray_bench ${CMAKE_CURRENT_LIST_DIR}/ray_bench.cc)
target_link_libraries(ray_bench PRIVATE zirn_ranking)
set_target_properties(ray_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
