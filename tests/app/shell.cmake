dlm_add_gtest(app_shell_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/customer_view_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ShellFixture.h ${CMAKE_CURRENT_LIST_DIR}/../ui/MessageBoxAnswerer.h
  LIBS dlm_app Qt6::Test)
target_compile_definitions(app_shell_tests PRIVATE DLM_BUILTIN_TOKEN="${DLM_BUILTIN_ORDER_TOKEN}")
# The hand-over tests start the program itself.
add_dependencies(app_shell_tests downloadmanager)
