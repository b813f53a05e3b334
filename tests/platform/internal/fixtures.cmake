# Fixtures of the root tests: a program that reports the platform root it
# attached.
add_executable(loader_root_probe ${dir}/root_probe.cc)
target_link_libraries(loader_root_probe PRIVATE qvplatform)
add_dependencies(${area}_tests loader_root_probe)
target_compile_definitions(${area}_tests PRIVATE QV_LOADER_ROOT_PROBE="$<TARGET_FILE:loader_root_probe>")
