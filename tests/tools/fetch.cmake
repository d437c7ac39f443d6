dlm_add_gtest(dlmtool_fetch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_test.cpp
  LIBS dlm_engine Qt6::Core)
add_dependencies(dlmtool_fetch_tests dlmtool)
