# Runs the front end's production build into OUT (script mode; see
# frontend_assets.cmake). Installs the locked packages first when they are missing.
if(NOT EXISTS ${FRONTEND}/node_modules/.package-lock.json)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
endif()
execute_process(
  COMMAND ${NPM} run build -- --outDir ${OUT} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the front-end build failed (${rc})")
endif()
file(TOUCH ${STAMP})
