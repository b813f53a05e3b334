# Fixture of the registry tests: a program that works in a platform root
# given by the environment, so that tests see loading and saving across
# processes.
add_executable(platform_registry_helper ${dir}/registry_helper.cc)
target_link_libraries(platform_registry_helper PRIVATE qvplatform)
add_dependencies(${area}_tests platform_registry_helper)
target_compile_definitions(${area}_tests PRIVATE
  QV_REGISTRY_HELPER="$<TARGET_FILE:platform_registry_helper>")
