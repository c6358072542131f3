# The Linux implementations of the platform interfaces; the GNOME proxy
# settings go through GIO, shared libraries through the dynamic loader.
target_sources(trovadex_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/append_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/character_classes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elevation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gsettings_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/known_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_interfaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/termination_signals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp)
target_link_libraries(trovadex_app PRIVATE PkgConfig::GIO ${CMAKE_DL_LIBS})
