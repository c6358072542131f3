# Warning set shared by every target of the project.
add_library(px_warnings INTERFACE)
target_compile_options(px_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Wold-style-cast -Wcast-align -Wformat=2)
if(PX_WERROR)
  target_compile_options(px_warnings INTERFACE -Werror)
endif()
