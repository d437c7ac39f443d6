dlm_add_gtest(engine_foundation_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/md5_test.cpp ${CMAKE_CURRENT_LIST_DIR}/block_decryptor_test.cpp
  LIBS dlm_engine OpenSSL::Crypto)
