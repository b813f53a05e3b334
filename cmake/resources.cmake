# Module resources for the host build.
#
# qv_embed_resources(target rcfile [DEPENDS file...])
#   Compiles the .rc with windres into a .res (include directory: the .rc's
#   folder) and embeds that .res byte for byte in the target's ELF file, in an
#   allocated section named .qvres, where the platform stand-in's resource
#   calls find it. Works for shared, module and executable targets. The .res
#   is rebuilt when the .rc, the files beside it or the DEPENDS files change.
#   In the Windows build the .rc is a source of the target instead, rebuilt
#   on the same changes.
#
# qv_add_resource_module(name rcfile [SOURCES file...] [DEPENDS file...])
#   A MODULE library name.so (no lib prefix) holding only the embedded
#   resources, plus the given sources (linked with the platform library).
#
# Resources drawn at build time are written to QV_GENERATED_RESOURCE_DIR,
# where every .rc also finds its files: the Explorer command's icon
# (menu_icon.ico), drawn from the menu bitmap by resources/make_icon.py, so
# that no binary is edited by hand and both entries show one emblem.

if(NOT WIN32)
  find_program(QV_WINDRES NAMES x86_64-w64-mingw32-windres windres REQUIRED)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QV_GENERATED_RESOURCE_DIR ${CMAKE_BINARY_DIR}/generated)
set(QV_MENU_ICON ${QV_GENERATED_RESOURCE_DIR}/menu_icon.ico)
add_custom_command(OUTPUT ${QV_MENU_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_GENERATED_RESOURCE_DIR}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/resources/make_icon.py
          ${CMAKE_SOURCE_DIR}/resources/menu_bitmap.bmp --ico ${QV_MENU_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/resources/make_icon.py ${CMAKE_SOURCE_DIR}/resources/menu_bitmap.bmp
  COMMENT "Drawing the command's icon from the menu bitmap"
  VERBATIM)
add_custom_target(qv_generated_resources DEPENDS ${QV_MENU_ICON})

function(qv_embed_resources target rcfile)
  cmake_parse_arguments(QVR "" "" "DEPENDS" ${ARGN})
  get_filename_component(rcfile ${rcfile} ABSOLUTE)
  get_filename_component(rcdir ${rcfile} DIRECTORY)
  get_filename_component(rcname ${rcfile} NAME_WE)

  # Files the .rc may include: everything beside it except build inputs of
  # other kinds, which change often and are never resource data.
  file(GLOB siblings CONFIGURE_DEPENDS ${rcdir}/*)
  list(FILTER siblings EXCLUDE REGEX "\\.(cpp|cc|c|h|hpp|cmake|txt|md)$")
  list(REMOVE_ITEM siblings ${rcfile})
  list(APPEND QVR_DEPENDS ${QV_MENU_ICON})
  add_dependencies(${target} qv_generated_resources)

  if(WIN32)
    # windres reports no dependencies, so the files it reads are named here.
    target_sources(${target} PRIVATE ${rcfile})
    set_source_files_properties(${rcfile} PROPERTIES
      OBJECT_DEPENDS "${siblings};${QVR_DEPENDS}"
      INCLUDE_DIRECTORIES ${QV_GENERATED_RESOURCE_DIR})
    return()
  endif()
  set(outdir ${CMAKE_BINARY_DIR}/qvres/${target})
  set(res ${outdir}/${rcname}.res)
  set(embed ${outdir}/${rcname}_embed.c)

  add_custom_command(OUTPUT ${res}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${QV_WINDRES} -I ${rcdir} -I ${QV_GENERATED_RESOURCE_DIR} --input-format=rc --output-format=res
            -i ${rcfile} -o ${res}
    WORKING_DIRECTORY ${rcdir}
    DEPENDS ${rcfile} ${siblings} ${QVR_DEPENDS}
    COMMENT "Compiling resources ${rcname}.rc for ${target}"
    VERBATIM)

  # The .res goes in unchanged; the loader parses it from the module's file.
  file(MAKE_DIRECTORY ${outdir})
  file(WRITE ${embed}.in
    "/* Generated: embeds ${rcname}.res in section .qvres. */\n"
    "__asm__(\".pushsection .qvres,\\\"a\\\",@progbits\\n\"\n"
    "        \".incbin \\\"${res}\\\"\\n\"\n"
    "        \".popsection\\n\");\n")
  configure_file(${embed}.in ${embed} COPYONLY)
  set_source_files_properties(${embed} PROPERTIES OBJECT_DEPENDS ${res} LANGUAGE C)
  add_custom_target(${target}_qvres DEPENDS ${res})
  add_dependencies(${target} ${target}_qvres)
  target_sources(${target} PRIVATE ${embed})
endfunction()

function(qv_add_resource_module name rcfile)
  cmake_parse_arguments(QVM "" "" "SOURCES;DEPENDS" ${ARGN})
  if(QVM_SOURCES)
    add_library(${name} MODULE ${QVM_SOURCES})
    target_link_libraries(${name} PRIVATE qvplatform)
  else()
    add_library(${name} MODULE ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  qv_embed_resources(${name} ${rcfile} DEPENDS ${QVM_DEPENDS})
endfunction()
