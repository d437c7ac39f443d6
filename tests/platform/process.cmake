dlm_add_gtest(platform_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detached_process_test.cpp
  LIBS dlm_platform)
dlm_add_gtest(platform_process_end_watcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_end_watcher_test.cpp
  LIBS dlm_platform Qt6::Test)
