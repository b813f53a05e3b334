# The server tests' executable carries a script of its own, for the module
# object's script operations run in-process.
qv_embed_resources(${area}_tests ${dir}/module_script.rc)
# The stand-in scanner, which the shell road starts through either module.
if(TARGET qvscanner)
  add_dependencies(${area}_tests qvscanner)
  target_compile_definitions(${area}_tests PRIVATE QV_SCANNER_FILE="$<TARGET_FILE:qvscanner>")
endif()
