# The desktop program: unit tests of the shell's portable parts, and the real
# window under Xvfb driven through its test control socket.
px_test(desktop_tests unit
  SOURCES app/desktop_shell_test.cpp support/test_paths.cpp
  LIBS trovadex_app PkgConfig::BROTLI)

find_program(PX_XVFB Xvfb)
find_program(PX_DBUS_RUN_SESSION dbus-run-session)
find_package(Python3 COMPONENTS Interpreter)
if(PX_XVFB AND Python3_Interpreter_FOUND)
  foreach(scenario startup second_start foreign_origin system_proxy signal)
    add_test(NAME e2e.desktop_${scenario}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/desktop_test.py
              $<TARGET_FILE:Trovadex> ${scenario} ${CMAKE_CURRENT_BINARY_DIR}/desktop-artifacts)
    set_tests_properties(e2e.desktop_${scenario} PROPERTIES LABELS e2e TIMEOUT 180
      ENVIRONMENT "PX_STANDIN_CORE=$<TARGET_FILE:standin_core>")
  endforeach()
else()
  message(STATUS "Xvfb or Python missing: the desktop window tests are not registered")
endif()
