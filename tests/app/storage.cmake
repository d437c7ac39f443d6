dlm_add_gtest(app_storage_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_test.cpp LIBS dlm_app)
