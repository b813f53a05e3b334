# Fixtures of the host tool's end-to-end tests: the tool and the scanner it
# installs, a module that loads but serves no class objects, and one whose
# class objects misbehave.
add_library(tools_plain_module MODULE ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
add_library(tools_odd_handler MODULE ${dir}/odd_handler.cc)
target_link_libraries(tools_odd_handler PRIVATE qvplatform)
set_target_properties(tools_plain_module tools_odd_handler PROPERTIES PREFIX "")
add_dependencies(${area}_tests quvaro-host tools_plain_module tools_odd_handler)
target_compile_definitions(${area}_tests PRIVATE
  QV_HOST_TOOL="$<TARGET_FILE:quvaro-host>"
  QV_PLAIN_MODULE="$<TARGET_FILE:tools_plain_module>"
  QV_ODD_HANDLER="$<TARGET_FILE:tools_odd_handler>")
add_dependencies(${area}_tests qvscanner)
target_compile_definitions(${area}_tests PRIVATE QV_SCANNER_FILE="$<TARGET_FILE:qvscanner>")
# The tool's message table, tested on its own; SQLite to hold a root's
# registry busy from outside.
find_package(SQLite3 REQUIRED)
target_sources(${area}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/host/status_text.cpp)
target_link_libraries(${area}_tests PRIVATE SQLite::SQLite3)
