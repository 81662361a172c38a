# tidemark_test(<name> [GUI] [GMOCK] LIBS ...): one test program per unit, built from
# tests/<name>.cpp, each of its test cases run by CTest with a time-out of 120 s.
#   GUI    main() makes a QApplication on the offscreen platform (gui_main), and the widgets draw
#          with the test fonts only (TIDEMARK_TEST_FONTS_CONF).
#   GMOCK  the program uses GoogleMock's matchers.
# Needs the targets test_support and gui_main and the variable TIDEMARK_TEST_FONTS_CONF.
include(GoogleTest)

function(tidemark_test name)
  cmake_parse_arguments(T "GUI;GMOCK" "" "LIBS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support)
  if(T_GMOCK)
    target_link_libraries(${name} PRIVATE GTest::gmock)
  endif()
  if(T_GUI)
    target_link_libraries(${name} PRIVATE gui_main)
    # One value per property: the discovery script flattens its properties into one list.
    set(env ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      ENVIRONMENT_MODIFICATION "FONTCONFIG_FILE=set:${TIDEMARK_TEST_FONTS_CONF}")
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
    set(env "")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${env} TIMEOUT 120)
endfunction()
