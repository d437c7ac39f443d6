dlm_add_gtest(platform_foundation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/machine_id_test.cpp
  LIBS dlm_platform)
