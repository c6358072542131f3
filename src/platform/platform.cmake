# The operating system's side of the program: the interfaces beside this
# file, implemented once per system in a directory of its own whose
# sources.cmake adds them (and their libraries) to trovadex_app.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/sources.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/linux/sources.cmake)
endif()
