dlm_add_gtest(engine_extraction_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/extraction_test.cpp
  LIBS dlm_engine PkgConfig::LIBZIP)
dlm_add_gtest(engine_batch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/batch_test.cpp
  LIBS dlm_engine PkgConfig::LIBZIP)
dlm_add_gtest(engine_batch_verdict_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/batch_verdict_test.cpp
  LIBS dlm_engine)
