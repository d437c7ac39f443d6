dlm_add_gtest(platform_file_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_system_test.cpp
  LIBS dlm_platform)
