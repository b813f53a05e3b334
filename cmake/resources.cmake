# Compiles a .rc file to a .res with windres and embeds it in a host-target
# module's file, where the platform stand-in's resource calls read it.
# (Filled in by the loader work; until then a no-op.)
function(qv_embed_resources target rcfile)
endfunction()
