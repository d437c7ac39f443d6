dlm_add_gtest(gallery_tests GUI
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gallery_test.cpp
  LIBS dlm_gallery)
