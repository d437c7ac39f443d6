dlm_add_gtest(app_self_removal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/self_removal_test.cpp
  LIBS dlm_app)
dlm_embed_cleanup_helper(app_self_removal_tests)
target_compile_definitions(app_self_removal_tests PRIVATE DLM_CLEANUP_PROGRAM="$<TARGET_FILE:dlm-cleanup>")
