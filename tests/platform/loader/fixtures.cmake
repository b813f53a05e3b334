# Fixtures of the loader tests: the test executable's own resources, a
# resource-only module, a module that traces its lifecycle, and a program
# that reports the platform root it attached.
qv_embed_resources(${area}_tests ${dir}/exe_resources.rc)
qv_add_resource_module(loader_resource_fixture ${dir}/fixture_resources.rc)
qv_add_resource_module(loader_lifecycle_fixture ${dir}/fixture_resources.rc SOURCES ${dir}/fixture_lifecycle.cc)
# Lifecycle modules whose manifests a 64-bit process cannot use.
qv_add_resource_module(loader_x86_identity_fixture ${dir}/fixture_x86_identity.rc SOURCES ${dir}/fixture_lifecycle.cc)
qv_add_resource_module(loader_x86_dependency_fixture ${dir}/fixture_x86_dependency.rc SOURCES ${dir}/fixture_lifecycle.cc)
add_executable(loader_root_probe ${dir}/root_probe.cc)
target_link_libraries(loader_root_probe PRIVATE qvplatform)
add_dependencies(${area}_tests loader_resource_fixture loader_lifecycle_fixture loader_root_probe
  loader_x86_identity_fixture loader_x86_dependency_fixture)
target_compile_definitions(${area}_tests PRIVATE
  QV_LOADER_RESOURCE_FIXTURE="$<TARGET_FILE:loader_resource_fixture>"
  QV_LOADER_LIFECYCLE_FIXTURE="$<TARGET_FILE:loader_lifecycle_fixture>"
  QV_LOADER_ROOT_PROBE="$<TARGET_FILE:loader_root_probe>"
  QV_LOADER_X86_IDENTITY_FIXTURE="$<TARGET_FILE:loader_x86_identity_fixture>"
  QV_LOADER_X86_DEPENDENCY_FIXTURE="$<TARGET_FILE:loader_x86_dependency_fixture>")
