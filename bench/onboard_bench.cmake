# The built-in model's wrapper: load time and tokens/s on the tiny model.
# include()d by bench/CMakeLists.txt; left out when llama.cpp is not built.
if(TARGET zirn_onboard)
  add_executable(onboard_bench ${CMAKE_CURRENT_LIST_DIR}/onboard_bench.cc)
  target_link_libraries(onboard_bench PRIVATE zirn_onboard)
  set_target_properties(onboard_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()
