# Runs the front end's production build into OUT (script mode; see
# frontend_assets.cmake). Installs the locked packages first unless
# node_modules already holds what this package-lock.json names, and writes the
# command list from the command table.
file(SHA256 ${FRONTEND}/package-lock.json lock_sha)
set(marker ${FRONTEND}/node_modules/.installed-lock-sha256)
set(installed "")
if(EXISTS ${marker})
  file(READ ${marker} installed)
endif()
if(NOT installed STREQUAL lock_sha)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
  file(WRITE ${marker} ${lock_sha})
endif()
# The typed command list the page's calls are checked against, from the
# command table this program is built with (tsc reads it; the bundle does not).
execute_process(COMMAND ${NPM} run --silent generate:commands WORKING_DIRECTORY ${FRONTEND}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generating the front end's command list failed (${rc})")
endif()
execute_process(
  COMMAND ${NPM} run build -- --outDir ${OUT} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the front-end build failed (${rc})")
endif()
file(TOUCH ${STAMP})
