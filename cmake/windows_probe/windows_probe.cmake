# TEMPORARY: remove this folder, the ZUTA_WINDOWS_PROBE option and its two uses in
# CMakeLists.txt, and the option in the windows preset, once zuta's tests build for
# Windows: the real tests then show what this probe shows.
#
# A Windows build with ZUTA_WINDOWS_PROBE=ON builds the programs and, in place of zuta's
# tests, zuta_windows_probe, a test program of the Win32 calls the file layer makes (see
# windows_probe_test.cc), and runs it under wine through ctest, as the real tests are to run.
if(NOT WIN32)
  message(FATAL_ERROR "ZUTA_WINDOWS_PROBE is for Windows builds (see the windows preset)")
endif()
add_executable(zuta_windows_probe ${CMAKE_CURRENT_LIST_DIR}/windows_probe_test.cc)
target_link_libraries(zuta_windows_probe PRIVATE GTest::gtest GTest::gtest_main)
set_target_properties(zuta_windows_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
gtest_discover_tests(zuta_windows_probe DISCOVERY_TIMEOUT ${zuta_discovery_timeout} ${zuta_wine_test_properties})
