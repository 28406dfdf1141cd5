# Test programs of a Windows cross-build run under wine, in a wine prefix of the build's
# own (ZUTA_WINEPREFIX, by default wineprefix/ in the build folder), so that no test
# touches ~/.wine and two build folders never share a wineserver.
#
# wine's first start in a new prefix builds it, which takes about 20 s: longer than a
# test discovery may wait. The prefix is therefore made here, at configure time, once.
# Every program the build or ctest runs goes through the emulator, which is set to
# `cmake -E env WINEPREFIX=... WINEDEBUG=-all wine`, so test discovery at build time uses
# the same prefix as ctest, whatever the calling environment holds.
#
# Included by CMakeLists.txt after project(), before any target; a no-op unless
# cross-compiling with wine as the emulator (cmake/mingw-w64-x86_64.cmake sets it).

set(zuta_wine_emulator OFF)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 zuta_emulator_program)
  get_filename_component(zuta_emulator_name "${zuta_emulator_program}" NAME)
  if(zuta_emulator_name MATCHES "^wine(64)?$")
    set(zuta_wine_emulator ON)
  endif()
endif()

if(zuta_wine_emulator)
  set(ZUTA_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
    "The wine prefix in which the test programs run (made at configure time)")
  # Without mono and gecko: a prefix that asks for them waits on an installer dialog.
  # wine turns Windows names into Unix ones, and the Unix command line into the wide one,
  # by the Unix locale: in the C locale a name outside ASCII cannot be made at all, so the
  # programs run in C.UTF-8 (there on every Debian machine), whatever the caller's locale.
  set(zuta_wine_env WINEPREFIX=${ZUTA_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    LC_ALL=C.UTF-8)
  get_filename_component(zuta_wine_dir "${zuta_emulator_program}" DIRECTORY)
  find_program(ZUTA_WINESERVER wineserver HINTS "${zuta_wine_dir}")
  mark_as_advanced(ZUTA_WINESERVER)
  if(NOT EXISTS "${ZUTA_WINEPREFIX}/system.reg")
    message(STATUS "Making the wine prefix ${ZUTA_WINEPREFIX} (about 20 s, once)")
    file(MAKE_DIRECTORY "${ZUTA_WINEPREFIX}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env ${zuta_wine_env} ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i
      RESULT_VARIABLE zuta_wineboot_result)
    # The registry reaches the prefix's *.reg files when the wineserver ends; wait for it,
    # so that the prefix is whole before the first test program starts.
    if(ZUTA_WINESERVER)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env ${zuta_wine_env} ${ZUTA_WINESERVER} -w)
    endif()
    if(NOT zuta_wineboot_result EQUAL 0 OR NOT EXISTS "${ZUTA_WINEPREFIX}/system.reg")
      message(FATAL_ERROR "wineboot could not make the wine prefix ${ZUTA_WINEPREFIX} "
        "(status ${zuta_wineboot_result})")
    endif()
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${zuta_wine_env} ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# ctest starts every test in a wine process of its own. With no wineserver running, the
# process starts one and wine's services (2 to 4 s), and they end with it; with them kept
# running, a test process starts in about 0.2 s. Tests given zuta_wine_test_properties
# (gtest_discover_tests(... ${zuta_wine_test_properties})) therefore share a fixture that
# starts the wineserver and the services before the first of them and stops them after
# the last. The fixture starts them with /dev/null for output: started by a test, they
# would hold ctest's pipe open, and ctest waits for it to close. An idle wineserver ends
# by itself after 60 s, should the stop never come (ctest interrupted).
set(zuta_wine_test_properties "")
if(zuta_wine_emulator AND ZUTA_WINESERVER)
  set(zuta_wine_test_properties PROPERTIES FIXTURES_REQUIRED zuta_wineserver)
endif()

# Adds the fixture's two tests; called once enable_testing() has been.
function(zuta_add_wineserver_fixture)
  if(NOT zuta_wine_test_properties)
    return()
  endif()
  add_test(NAME wineserver_start
    COMMAND ${CMAKE_COMMAND} -E env ${zuta_wine_env} sh -c
      "{ \"$0\" -p 60 && \"$1\" cmd /c exit; } </dev/null >/dev/null 2>&1"
      ${ZUTA_WINESERVER} ${zuta_emulator_program})
  set_tests_properties(wineserver_start PROPERTIES FIXTURES_SETUP zuta_wineserver)
  # -k fails when no wineserver is left to stop, which is no test failure.
  add_test(NAME wineserver_stop
    COMMAND ${CMAKE_COMMAND} -E env ${zuta_wine_env} sh -c "\"$0\" -k; exit 0" ${ZUTA_WINESERVER})
  set_tests_properties(wineserver_stop PROPERTIES FIXTURES_CLEANUP zuta_wineserver)
endfunction()
