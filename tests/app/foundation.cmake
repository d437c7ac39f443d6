dlm_add_gtest(app_foundation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/language_table_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/order_identity_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/path_helpers_test.cpp
  LIBS dlm_app)
