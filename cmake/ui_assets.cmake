# The front end, built by Vite into the build tree and compiled into the executable as a table of
# brotli-compressed files (ui/scripts/embed-assets.mjs). Vite runs again only when the front end's
# sources change; the generated source is rewritten only when its content changes.

find_program(UVO_NODE node REQUIRED)
set(UVO_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UVO_EMBED_SCRIPT ${UVO_UI_DIR}/scripts/embed-assets.mjs)

# uvo_embedded_assets(<target> <function> [DIR <folder>] [ICON <png>] [DEPENDS <files...>]): a
# library defining `const EmbeddedTable& <function>()` over the files of <folder> (empty without
# one), with <png> as the default window icon.
function(uvo_embedded_assets target function)
  cmake_parse_arguments(EMBED "" "DIR;ICON" "DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  set(dir_args)
  if(EMBED_DIR)
    list(APPEND dir_args --dir ${EMBED_DIR})
  endif()
  if(EMBED_ICON)
    list(APPEND dir_args --icon ${EMBED_ICON})
    list(APPEND EMBED_DEPENDS ${EMBED_ICON})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${UVO_NODE} ${UVO_EMBED_SCRIPT} --out ${out} --name ${function} ${dir_args}
    DEPENDS ${UVO_EMBED_SCRIPT} ${EMBED_DEPENDS}
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

if(UVO_TESTS_ONLY)
  # The sanitizer build tests the C++ alone: no front end in it.
  uvo_embedded_assets(uvo_ui_assets embedded_ui_assets)
else()
  set(UVO_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
  set(UVO_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${UVO_UI_DIR}/src/* ${UVO_UI_DIR}/public/*)
  list(FILTER ui_sources EXCLUDE REGEX "\\.test\\.ts$")
  add_custom_command(
    OUTPUT ${UVO_UI_STAMP}
    COMMAND ${UVO_NODE} ${UVO_UI_DIR}/node_modules/vite/bin/vite.js build
            --outDir ${UVO_UI_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${UVO_UI_STAMP}
    WORKING_DIRECTORY ${UVO_UI_DIR}
    DEPENDS ${ui_sources} ${UVO_UI_DIR}/index.html ${UVO_UI_DIR}/vite.config.ts
            ${UVO_UI_DIR}/package-lock.json ${UVO_UI_DIR}/tsconfig.json
    COMMENT "Building the front end"
    VERBATIM)
  uvo_embedded_assets(uvo_ui_assets embedded_ui_assets DIR ${UVO_UI_DIST}
                      ICON ${UVO_UI_DIR}/src/assets/icon.png DEPENDS ${UVO_UI_STAMP})
endif()

# A small fixed table for the asset tests.
set(UVO_TEST_ASSETS_DIR ${CMAKE_SOURCE_DIR}/shell/assets/testdata)
file(GLOB_RECURSE test_asset_files CONFIGURE_DEPENDS ${UVO_TEST_ASSETS_DIR}/*)
uvo_embedded_assets(uvo_test_assets embedded_test_assets DIR ${UVO_TEST_ASSETS_DIR} DEPENDS ${test_asset_files})
