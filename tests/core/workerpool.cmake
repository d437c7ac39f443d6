dlm_add_gtest(core_workerpool_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/workerpool_test.cpp LIBS dlm_core)
