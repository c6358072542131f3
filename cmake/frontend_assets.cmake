# The front end compiled into the program: its production build (made with npm
# unless PX_FRONTEND_DIST names a prebuilt one) becomes a generated C++ source
# holding every file Brotli-compressed.
set(PX_FRONTEND_DIST "" CACHE PATH
    "A prebuilt front-end directory (vite build output) to embed instead of building frontend/ with npm")

add_executable(px_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(px_embed_assets PRIVATE PkgConfig::BROTLI)

# The configuration's generated parts (the asset table, the tray picture).
set(PX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(PX_ASSETS_CPP ${PX_GENERATED_DIR}/embedded_assets.cpp)
set(PX_TRAY_ICON_CPP ${PX_GENERATED_DIR}/tray_icon.cpp)

# The configuration's front-end directory (kFrontendDist in
# src/app/app_context.h, relative to the directory of its generated parts):
# where the front end's production build goes and the asset table is made
# from.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/src/app/app_context.h)
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/app_context.h _px_dist_line
     REGEX "kFrontendDist = \"[^\"]*\"")
string(REGEX REPLACE ".*kFrontendDist = \"([^\"]*)\".*" "\\1" _px_dist_relative
       "${_px_dist_line}")
if(_px_dist_relative STREQUAL "")
  message(FATAL_ERROR "no kFrontendDist in src/app/app_context.h")
endif()
cmake_path(ABSOLUTE_PATH _px_dist_relative BASE_DIRECTORY ${PX_GENERATED_DIR} NORMALIZE
           OUTPUT_VARIABLE PX_CONFIGURED_FRONTEND_DIR)

if(PX_FRONTEND_DIST)
  file(GLOB_RECURSE _px_dist_files CONFIGURE_DEPENDS ${PX_FRONTEND_DIST}/*)
  set(_px_dist ${PX_FRONTEND_DIST})
  set(_px_dist_depends ${_px_dist_files})
else()
  find_program(PX_NPM npm REQUIRED)
  set(_px_frontend ${CMAKE_SOURCE_DIR}/frontend)
  file(GLOB_RECURSE _px_frontend_sources CONFIGURE_DEPENDS
       ${_px_frontend}/src/* ${_px_frontend}/public/* ${_px_frontend}/scripts/*.ts)
  list(APPEND _px_frontend_sources
       ${_px_frontend}/index.html ${_px_frontend}/package.json ${_px_frontend}/package-lock.json
       ${_px_frontend}/vite.config.ts ${_px_frontend}/tsconfig.json
       ${_px_frontend}/scripts/generate-commands.mjs ${CMAKE_SOURCE_DIR}/src/app/command_table.cpp
       ${CMAKE_SOURCE_DIR}/src/app/command_table.h)
  # Written by the step below from the table, never an input of it.
  list(FILTER _px_frontend_sources EXCLUDE REGEX "/commands\\.generated\\.ts$")
  # The build goes to this build directory, not frontend/dist, so that builds
  # in several directories never write the same files.
  set(_px_dist ${PX_CONFIGURED_FRONTEND_DIR})
  set(_px_dist_depends ${_px_dist}.stamp)
  add_custom_command(
    OUTPUT ${_px_dist}.stamp
    COMMAND ${CMAKE_COMMAND} -DNPM=${PX_NPM} -DFRONTEND=${_px_frontend} -DOUT=${_px_dist}
            -DSTAMP=${_px_dist}.stamp
            -P ${CMAKE_SOURCE_DIR}/cmake/build_frontend.cmake
    DEPENDS ${_px_frontend_sources} ${CMAKE_SOURCE_DIR}/cmake/build_frontend.cmake
    COMMENT "Building the web front end"
    VERBATIM)
endif()

set(PX_EMBEDDED_FRONTEND_DIR ${_px_dist} CACHE INTERNAL "The front-end files the program embeds")

add_custom_command(
  OUTPUT ${PX_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PX_GENERATED_DIR}
  COMMAND px_embed_assets ${_px_dist} ${PX_ASSETS_CPP}
  DEPENDS px_embed_assets ${_px_dist_depends}
  COMMENT "Embedding the front-end files"
  VERBATIM)

add_custom_command(
  OUTPUT ${PX_TRAY_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PX_GENERATED_DIR}
  COMMAND px_embed_assets --raw px_tray_icon_png ${CMAKE_SOURCE_DIR}/src/tray/tray_icon.png
          ${PX_TRAY_ICON_CPP}
  DEPENDS px_embed_assets ${CMAKE_SOURCE_DIR}/src/tray/tray_icon.png
  VERBATIM)
