# tidemark_test(<name> [GUI] LIBS ...): one test executable per unit, built from <name>.cpp in
# the calling folder, each test case run by CTest. GUI tests get a QApplication on the offscreen
# platform (gui_main) and the pinned fonts. GoogleMock is not linked in by default: a test that
# uses its matchers names GTest::gmock in LIBS.
#
# Needs, from the calling folder: the targets test_support and gui_main, and
# TIDEMARK_TEST_FONTS_CONF (the fontconfig file the widget tests draw with).
include(GoogleTest)

function(tidemark_test name)
  cmake_parse_arguments(T "GUI" "" "LIBS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  if(T_GUI)
    target_link_libraries(${name} PRIVATE ${T_LIBS} test_support gui_main)
    # One value per property: the discovery script flattens its properties into one list.
    set(env ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      ENVIRONMENT_MODIFICATION "FONTCONFIG_FILE=set:${TIDEMARK_TEST_FONTS_CONF}")
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest_main)
    set(env "")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${env} TIMEOUT 120)
endfunction()
