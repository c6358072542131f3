# Links bench/empty_main.cpp into OUT against exactly the shared libraries
# that the ELF files in LIKE (a ;-list) need, in their order, so that the
# empty program loads the same libraries as they do.
#   cmake -DCXX=... -DREADELF=... -DSOURCE=... -DOUT=... -DLIKE=a;b -P link_like.cmake
set(needed "")
foreach(file IN LISTS LIKE)
  execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${dynamic}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
    list(APPEND needed ${name})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES needed)
set(args "")
foreach(name IN LISTS needed)
  list(APPEND args "-l:${name}")
endforeach()
execute_process(
  COMMAND ${CXX} -O2 ${SOURCE} -o ${OUT} -Wl,--no-as-needed ${args}
  COMMAND_ERROR_IS_FATAL ANY)
