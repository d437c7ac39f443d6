dlm_add_gtest(engine_segment_kill_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_kill_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ServedFiles.cpp
  LIBS dlm_engine OpenSSL::Crypto)
add_dependencies(engine_segment_kill_tests dlmtool)
