dlm_add_gtest(core_serialworker_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/serialworker_test.cpp LIBS dlm_core)
