# Fixtures of the shell tests: the stand-in scanner as the program that
# launches start.
add_dependencies(${area}_tests qvscanner)
target_compile_definitions(${area}_tests PRIVATE QV_SCANNER_FILE="$<TARGET_FILE:qvscanner>")
