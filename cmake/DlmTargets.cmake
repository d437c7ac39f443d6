# Common compile settings and helpers for the project's targets.

function(dlm_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(DLM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_link_libraries(${target} PUBLIC dlm_settings)
endfunction()

# Line tables are all a sanitizer report needs; full debug info only slows
# the build of these trees.
if(DLM_SANITIZE OR DLM_TSAN)
  add_compile_options(-g1)
endif()
if(DLM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(DLM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# dlm_add_folder_library(NAME [EXCLUDE file...] [SUBDIRS dir...] DEPS target...)
# One static library from every source of the current folder (not recursive)
# and of the SUBDIRS given.
function(dlm_add_folder_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;SUBDIRS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(dir IN LISTS ARG_SUBDIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
  endforeach()
  file(GLOB files CONFIGURE_DEPENDS ${patterns})
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM files ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${files})
    dlm_target_options(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A folder that has no sources yet still provides its dependencies.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE dlm_settings ${ARG_DEPS})
  endif()
endfunction()

# dlm_add_gtest(NAME SOURCES file... LIBS target...)
# A GoogleTest executable whose main() creates a QCoreApplication, or a
# QApplication when GUI is given.
function(dlm_add_gtest name)
  cmake_parse_arguments(ARG "GUI" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  dlm_target_options(${name})
  if(ARG_GUI)
    target_link_libraries(${name} PRIVATE dlm_test_main_gui)
  else()
    target_link_libraries(${name} PRIVATE dlm_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    DLM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" DLM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Every source of a test program prints Qt's texts alike in failures.
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/QtPrinters.h)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# dlm_embed_cleanup_helper(TARGET)
# The self-removal helper dlm-cleanup as TARGET's resource ":/cleanup/dlm-cleanup".
function(dlm_embed_cleanup_helper target)
  get_target_property(folder dlm-cleanup RUNTIME_OUTPUT_DIRECTORY)
  set(helper ${folder}/dlm-cleanup)
  set_source_files_properties(${helper} PROPERTIES GENERATED TRUE)
  qt_add_resources(${target} dlm_cleanup_helper PREFIX /cleanup BASE ${folder} FILES ${helper})
  add_dependencies(${target} dlm-cleanup)
endfunction()
