# The server tests' executable carries a script of its own, for the module
# object's script operations run in-process.
qv_embed_resources(${area}_tests ${dir}/module_script.rc)
