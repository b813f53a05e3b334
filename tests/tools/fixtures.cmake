# Fixtures of the host tool's end-to-end tests: the tool and the scanner it
# installs, and a module that loads but serves no class objects.
add_library(tools_plain_module MODULE ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
set_target_properties(tools_plain_module PROPERTIES PREFIX "" OUTPUT_NAME tools_plain_module)
add_dependencies(${area}_tests quvaro-host tools_plain_module)
target_compile_definitions(${area}_tests PRIVATE
  QV_HOST_TOOL="$<TARGET_FILE:quvaro-host>"
  QV_PLAIN_MODULE="$<TARGET_FILE:tools_plain_module>")
add_dependencies(${area}_tests qvscanner)
target_compile_definitions(${area}_tests PRIVATE QV_SCANNER_FILE="$<TARGET_FILE:qvscanner>")
