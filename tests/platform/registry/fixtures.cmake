# Fixture of the registry tests: a program that works in a platform root,
# so that tests see the store across processes, killed ones included. It
# hooks SQLite's file access, so it links SQLite itself.
find_package(SQLite3 REQUIRED)
add_executable(platform_registry_helper ${dir}/registry_helper.cc)
target_link_libraries(platform_registry_helper PRIVATE qvplatform SQLite::SQLite3 Threads::Threads)
add_dependencies(${area}_tests platform_registry_helper)
target_link_libraries(${area}_tests PRIVATE SQLite::SQLite3)
target_compile_definitions(${area}_tests PRIVATE
  QV_REGISTRY_HELPER="$<TARGET_FILE:platform_registry_helper>")
# A registry test that stalls (a child's pipe, a lock) fails instead of
# holding the run.
set(QV_AREA_TIMEOUT 300)
