# The sparse package's manifest, AppxManifest.xml, written beside the module:
# it puts the Explorer command on Windows 11's first context menu while the
# module's files stay in the install folder.
#
# qv_write_package_manifest(module_target module_file_name)
#   Fills resources/AppxManifest.xml.in with the version of the module's
#   version block (FILEVERSION of resources/QuvaroExt.rc, so there is one
#   version to change), the publisher and the command's class identifier,
#   and writes it to the build folder, where the module is built. The
#   manifest names the module by module_file_name: QuvaroExt.dll in the
#   Windows build, QuvaroExt.so in the host build, whose tool reads it.
#   The logos it names go to Assets/ beside it, drawn from the menu bitmap
#   with the module's target, so that the build folder is the package's
#   whole footprint.

# Windows installs a package only when its Publisher is the subject of the
# certificate that signed it, so a release build sets the company's.
set(QV_PACKAGE_PUBLISHER "CN=Quvaro Development" CACHE STRING
    "Publisher of the package manifest: the signing certificate's subject, e.g. \"CN=Quvaro, O=Quvaro, C=US\"")

# The package's application, relative to the install folder: the product's
# scanner, whose own side-by-side manifest names this package as its
# identity. The install folder holds it and the module.
set(QV_PACKAGE_EXECUTABLE "QVΔRTP.exe" CACHE STRING
    "Executable of the package's application, relative to the install folder")

# CLSID_ScanCommand, the class of the Explorer command (extension/), without
# braces as the manifest's schema writes class identifiers.
set(QV_COMMAND_CLSID "77BD104D-036E-454D-8163-75D32AE43A61")

# out = text as an XML attribute's value.
function(qv_xml_attribute out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(qv_write_package_manifest module_target module_file_name)
  set(rc ${CMAKE_SOURCE_DIR}/resources/QuvaroExt.rc)
  set(template ${CMAKE_SOURCE_DIR}/resources/AppxManifest.xml.in)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rc} ${template}
               ${CMAKE_SOURCE_DIR}/cmake/check_publisher.py)
  file(STRINGS ${rc} version_line REGEX "^[ \t]*FILEVERSION[ \t]")
  if(NOT version_line MATCHES "FILEVERSION[ \t]+([0-9]+)[ \t]*,[ \t]*([0-9]+)[ \t]*,[ \t]*([0-9]+)[ \t]*,[ \t]*([0-9]+)")
    message(FATAL_ERROR "${rc}: no FILEVERSION a,b,c,d line to take the package's version from")
  endif()
  set(QV_PACKAGE_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")

  # A distinguished name, as a certificate's subject is written, and as the
  # Windows 10 schema's pattern of Publisher has it (the pattern that names
  # Description, PostalCode and the other added keys): parts joined by ", ".
  # This is necessary, not sufficient: Windows also checks the Publisher
  # against the signing certificate when the package is registered.
  # (CMake's regular expressions have too few groups for the pattern.)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_publisher.py "${QV_PACKAGE_PUBLISHER}"
                  RESULT_VARIABLE publisher_refused OUTPUT_VARIABLE publisher_why OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT QV_PACKAGE_PUBLISHER MATCHES "^CN=" OR publisher_refused)
    if(NOT publisher_refused)
      set(publisher_why "it does not start with CN=")
    endif()
    message(FATAL_ERROR "QV_PACKAGE_PUBLISHER \"${QV_PACKAGE_PUBLISHER}\" is refused: ${publisher_why}. "
                        "It must start with CN= and match the Windows 10 package schema's Publisher pattern "
                        "(cmake/check_publisher.py), its parts joined by \", \", as in \"CN=Quvaro, O=Quvaro, C=US\". "
                        "The check is necessary but not sufficient: Windows registers the package only when the "
                        "Publisher also equals the subject of the certificate that signed it.")
  endif()
  if(QV_PACKAGE_EXECUTABLE STREQUAL "" OR QV_PACKAGE_EXECUTABLE MATCHES "^([A-Za-z]:|[\\/])|(^|[\\/])\\.\\.([\\/]|$)")
    message(FATAL_ERROR "QV_PACKAGE_EXECUTABLE \"${QV_PACKAGE_EXECUTABLE}\" must name a file inside the install folder")
  endif()
  qv_xml_attribute(QV_PACKAGE_PUBLISHER_XML "${QV_PACKAGE_PUBLISHER}")
  qv_xml_attribute(QV_PACKAGE_EXECUTABLE_XML "${QV_PACKAGE_EXECUTABLE}")
  set(QV_PACKAGE_MODULE "${module_file_name}")
  configure_file(${template} ${CMAKE_BINARY_DIR}/AppxManifest.xml @ONLY)

  set(assets ${CMAKE_BINARY_DIR}/Assets)
  set(logos ${assets}/StoreLogo.png ${assets}/Square150x150Logo.png ${assets}/Square44x44Logo.png)
  add_custom_command(OUTPUT ${logos}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${assets}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/resources/make_icon.py
            ${CMAKE_SOURCE_DIR}/resources/menu_bitmap.bmp
            --png 50 ${assets}/StoreLogo.png --png 150 ${assets}/Square150x150Logo.png
            --png 44 ${assets}/Square44x44Logo.png
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/make_icon.py ${CMAKE_SOURCE_DIR}/resources/menu_bitmap.bmp
    COMMENT "Drawing the package's logos from the menu bitmap"
    VERBATIM)
  add_custom_target(qv_package_logos DEPENDS ${logos})
  add_dependencies(${module_target} qv_package_logos)
endfunction()
