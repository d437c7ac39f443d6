dlm_add_gtest(platform_instance_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_lock_test.cpp
  LIBS dlm_platform)
