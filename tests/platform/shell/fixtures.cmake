# Fixtures of the shell tests: bitmap resources in the test executable, and
# the stand-in scanner as the program that launches start.
qv_embed_resources(${area}_tests ${dir}/bitmaps.rc)
add_dependencies(${area}_tests qvscanner)
target_compile_definitions(${area}_tests PRIVATE QV_SCANNER_FILE="$<TARGET_FILE:qvscanner>")
