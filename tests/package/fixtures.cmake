# The package manifest is read with pugixml, independently of the host
# tool's reading; the host build's manifest is the one beside its module.
find_package(pugixml REQUIRED)
target_link_libraries(${area}_tests PRIVATE pugixml::pugixml)
target_compile_definitions(${area}_tests PRIVATE
  QV_HOST_MANIFEST_FILE="${CMAKE_BINARY_DIR}/AppxManifest.xml"
  QV_COMMAND_CLSID_TEXT="${QV_COMMAND_CLSID}")
