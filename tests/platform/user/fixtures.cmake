# Fixtures of the menu and GDI tests: bitmap resources in the test executable.
qv_embed_resources(${area}_tests ${dir}/bitmaps.rc)
