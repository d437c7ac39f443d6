dlm_add_gtest(platform_foundation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows1252_test.cpp
  LIBS dlm_platform)
