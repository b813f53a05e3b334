# Fixtures of the context-menu command's tests: the module's own resources
# (bitmap 201) in the test executable, which is the module the system's
# objects are linked into here, and the stand-in scanner program.
if(area STREQUAL "extension")
  qv_embed_resources(${area}_tests ${CMAKE_SOURCE_DIR}/resources/QuvaroExt.rc)
  if(TARGET qvscanner)
    add_dependencies(${area}_tests qvscanner)
    target_compile_definitions(${area}_tests PRIVATE QV_SCANNER_FILE="$<TARGET_FILE:qvscanner>")
  endif()
endif()
# The module's own record of the package (its identity and item types) is
# compared with the manifest the build writes, read with pugixml.
if(area STREQUAL "extension")
  find_package(pugixml REQUIRED)
  target_link_libraries(${area}_tests PRIVATE pugixml::pugixml)
  target_compile_definitions(${area}_tests PRIVATE QV_HOST_MANIFEST_FILE="${CMAKE_BINARY_DIR}/AppxManifest.xml")
endif()
