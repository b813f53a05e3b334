# Fixtures of the registration engine's tests: the module's own resources in
# the test executable (its manifest gives the activation context under which
# script modules are loaded, since the engine is linked into the
# executable here), and a resource-only module of test scripts.
if(area STREQUAL "registrar")
  qv_embed_resources(${area}_tests ${CMAKE_SOURCE_DIR}/resources/QuvaroExt.rc)
  qv_add_resource_module(registrar_script_fixture ${dir}/script_fixture.rc)
  add_dependencies(${area}_tests registrar_script_fixture)
  target_compile_definitions(${area}_tests PRIVATE
    QV_REGISTRAR_SCRIPT_FIXTURE="$<TARGET_FILE:registrar_script_fixture>")
endif()
