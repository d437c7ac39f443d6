dlm_add_gtest(core_foundation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/language_table_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/leading_number_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/order_identity_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/path_helpers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/windows1252_test.cpp
  LIBS dlm_core)
