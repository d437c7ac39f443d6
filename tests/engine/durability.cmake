dlm_add_gtest(engine_durability_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_durability_test.cpp
  LIBS dlm_engine)
