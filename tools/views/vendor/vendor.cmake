# Installs the browser packages of package-lock.json (integrity-checked by
# npm ci, offline once npm's cache holds them; no install scripts run) into
# the build tree, and makes the emoji table from gemoji.
find_program(LORVAN_NPM npm REQUIRED)
find_program(LORVAN_NODE NAMES node nodejs REQUIRED)
set(LORVAN_VENDOR_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(LORVAN_VENDOR_DIR ${CMAKE_BINARY_DIR}/vendor)
set(LORVAN_VENDOR_MODULES ${LORVAN_VENDOR_DIR}/node_modules)
set(LORVAN_VENDOR_GENERATED ${CMAKE_BINARY_DIR}/vendor-generated)
file(MAKE_DIRECTORY ${LORVAN_VENDOR_DIR} ${LORVAN_VENDOR_GENERATED})
set(LORVAN_VENDOR_STAMP ${LORVAN_VENDOR_DIR}/installed.stamp)
add_custom_command(OUTPUT ${LORVAN_VENDOR_STAMP}
  COMMAND ${CMAKE_COMMAND} -E copy ${LORVAN_VENDOR_SOURCE}/package.json ${LORVAN_VENDOR_SOURCE}/package-lock.json
    ${LORVAN_VENDOR_DIR}
  COMMAND ${LORVAN_NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${LORVAN_VENDOR_STAMP}
  WORKING_DIRECTORY ${LORVAN_VENDOR_DIR}
  DEPENDS ${LORVAN_VENDOR_SOURCE}/package.json ${LORVAN_VENDOR_SOURCE}/package-lock.json
  COMMENT "Installing the pinned browser packages (npm ci)"
  VERBATIM)
add_custom_command(OUTPUT ${LORVAN_VENDOR_GENERATED}/emoji_table.inc
  COMMAND ${LORVAN_NODE} ${LORVAN_VENDOR_SOURCE}/emoji-table.mjs ${LORVAN_VENDOR_MODULES}
    ${LORVAN_VENDOR_GENERATED}/emoji_table.inc
  DEPENDS ${LORVAN_VENDOR_STAMP} ${LORVAN_VENDOR_SOURCE}/emoji-table.mjs
  COMMENT "Making the emoji table from gemoji"
  VERBATIM)
add_custom_target(lorvan_vendor DEPENDS ${LORVAN_VENDOR_GENERATED}/emoji_table.inc)

# The files only the pages with math or diagrams load, KaTeX's and
# Mermaid's and this tree's own, embedded into one generated source.
set(LORVAN_PAGE_ASSETS_DIR ${CMAKE_CURRENT_LIST_DIR}/../assets)
set(LORVAN_PAGE_ASSETS math.js diagrams.js icons/alert-note.svg icons/alert-tip.svg icons/alert-important.svg
  icons/alert-warning.svg icons/alert-caution.svg)
list(TRANSFORM LORVAN_PAGE_ASSETS PREPEND ${LORVAN_PAGE_ASSETS_DIR}/ OUTPUT_VARIABLE LORVAN_PAGE_ASSET_FILES)
add_custom_command(OUTPUT ${LORVAN_VENDOR_GENERATED}/assets.cpp
  COMMAND ${LORVAN_NODE} ${LORVAN_VENDOR_SOURCE}/asset-table.mjs ${LORVAN_VENDOR_MODULES} ${LORVAN_PAGE_ASSETS_DIR}
    ${LORVAN_VENDOR_GENERATED}/assets.cpp ${LORVAN_PAGE_ASSETS}
  DEPENDS ${LORVAN_VENDOR_STAMP} ${LORVAN_VENDOR_SOURCE}/asset-table.mjs ${LORVAN_PAGE_ASSET_FILES}
  COMMENT "Embedding the files of the pages with math or diagrams"
  VERBATIM)
