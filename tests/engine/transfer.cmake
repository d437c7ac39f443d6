dlm_add_gtest(transfer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transfer_meta_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transfer_operation_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ServedFiles.cpp
  LIBS dlm_engine)
