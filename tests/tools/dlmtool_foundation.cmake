dlm_add_gtest(dlmtool_foundation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlmtool_foundation_test.cpp
  LIBS Qt6::Core)
add_dependencies(dlmtool_foundation_tests dlmtool downloadmanager)
