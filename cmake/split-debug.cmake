# Moves the debug sections of MODULE into MODULE.debug and strips MODULE,
# leaving a .gnu_debuglink to the debug file.
#
#   cmake -DOBJCOPY=<objcopy> -DMODULE=<file> -P split-debug.cmake
#
# objcopy writes the current time into a PE header unless SOURCE_DATE_EPOCH
# is set. A fixed value keeps both files reproducible whenever and wherever
# they are built; a packager may still pin its own.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} 0)
endif()
get_filename_component(dir ${MODULE} DIRECTORY)
get_filename_component(name ${MODULE} NAME)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

run(${OBJCOPY} --only-keep-debug ${name} ${name}.debug)
run(${OBJCOPY} --strip-all --add-gnu-debuglink=${name}.debug ${name})
