# The build tree's Wine prefix, made once at configure time, before any
# program of the build runs under Wine (an absent prefix would be made by
# whichever program came first, or in the home folder).
if(NOT OSTREL_WINEPREFIX)
  message(FATAL_ERROR "OSTREL_WINEPREFIX is set by cmake/mingw-w64-x86_64.cmake")
endif()
if(NOT EXISTS ${OSTREL_WINEPREFIX}/system.reg)
  message(STATUS "Making the Wine prefix ${OSTREL_WINEPREFIX}")
  execute_process(COMMAND /usr/bin/env ${OSTREL_WINE_ENV} wineboot --init
    RESULT_VARIABLE wineboot_result OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND /usr/bin/env WINEPREFIX=${OSTREL_WINEPREFIX} wineserver -w)
  if(NOT wineboot_result EQUAL 0 OR NOT EXISTS ${OSTREL_WINEPREFIX}/system.reg)
    message(FATAL_ERROR "wineboot --init failed for ${OSTREL_WINEPREFIX}")
  endif()
endif()
# Where c:/logs of the programs under Wine lands.
set(OSTREL_WINE_C_DRIVE ${OSTREL_WINEPREFIX}/drive_c)

# The test programs list their tests when ctest starts, not after their link:
# so no program runs under Wine during the build, where each would meet a
# Wine server and services coming up anew or going down beside the build's
# jobs, and the listing runs in the Wine server that the test run holds.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
