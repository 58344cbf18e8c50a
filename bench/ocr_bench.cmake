# The OCR benchmark; include() this from bench/CMakeLists.txt. It draws its
# pages with the OCR test fixtures.
add_executable(ocr_bench ${CMAKE_CURRENT_LIST_DIR}/ocr_bench.cc ${PROJECT_SOURCE_DIR}/src/ingest/ocr/image_fixtures.cc)
target_link_libraries(ocr_bench PRIVATE zirn_ingest z)
set_target_properties(ocr_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
