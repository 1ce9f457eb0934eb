# SPDX-License-Identifier: MIT
# Install layout and packaging.

# Installing and packaging take the programs as built; building everything first would build
# every test and benchmark too.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS opisgen opisgen-server RUNTIME DESTINATION bin)

set(opisgen_dist ${PROJECT_SOURCE_DIR}/dist)
install(FILES ${opisgen_dist}/opisgen.desktop DESTINATION share/applications)
install(FILES ${opisgen_dist}/opisgen.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${opisgen_dist}/opisgen.png DESTINATION share/icons/hicolor/256x256/apps)
# Software centres look the application up by its component id, the name of its file.
set(opisgen_component_id io.github.opisgen.opisgen)
install(FILES ${opisgen_dist}/opisgen.metainfo.xml DESTINATION share/metainfo
        RENAME ${opisgen_component_id}.metainfo.xml)

# The copyright file in Debian's machine-readable form, made from LICENSE so that the two never
# differ: its copyright line, then its licence text as an indented field ("." for empty lines).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE opisgen_licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT opisgen_licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(.+[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the licence text")
endif()
set(opisgen_copyright "${CMAKE_MATCH_1}")
string(REPLACE "\n" "\n " opisgen_licence_field " ${CMAKE_MATCH_2}")
string(REPLACE "\n \n" "\n .\n" opisgen_licence_field "${opisgen_licence_field}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: opisgen
Upstream-Contact: the opisgen developers
Comment: opisgen-server serves HTTP with GNU libmicrohttpd (LGPL-2.1+). Qt 6
 (LGPL-3.0), SQLite (public domain) and the other libraries are linked from their
 own packages.

Files: *
Copyright: @opisgen_copyright@
License: Expat

License: Expat
@opisgen_licence_field@
]])
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION share/doc/opisgen)

# The user unit names the server by its absolute path, so it is written at install time from the
# prefix in use then: a package is staged under a prefix of its own, not the build's.
string(CONFIGURE [[
    set(OPISGEN_SERVER_BINARY "${CMAKE_INSTALL_PREFIX}/bin/opisgen-server")
    set(opisgen_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/opisgen-server.service")
    message(STATUS "Installing: ${opisgen_unit}")
    configure_file("@opisgen_dist@/opisgen-server.service.in" "${opisgen_unit}" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${opisgen_unit}")
    set(opisgen_prune "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/user/opisgen-server-prune.service")
    message(STATUS "Installing: ${opisgen_prune}")
    configure_file("@opisgen_dist@/opisgen-server-prune.service.in" "${opisgen_prune}" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${opisgen_prune}")
]] opisgen_unit_code @ONLY)
install(CODE "${opisgen_unit_code}")
# The daily prune of images no page links to, for the user unit's data folder.
install(FILES ${opisgen_dist}/opisgen-server-prune.timer DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME opisgen)
set(CPACK_PACKAGE_VENDOR "opisgen developers")
set(CPACK_PACKAGE_CONTACT "opisgen developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prepares the description page of video files")
set(CPACK_PACKAGE_DESCRIPTION
    "For every video it collects a mediainfo report, grabs nine frames with ffmpeg, draws a \
labelled contact sheet, uploads it with three screenshots to an image host, posts everything \
to a description service and opens the browser on the prepared page. The package includes the \
local image host and description service, opisgen-server, with a systemd user unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool runs both media programs as child processes, which no library lookup can see.
# Qt's own translations make its standard buttons and the file dialog follow the desktop's
# language.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, mediainfo, qt6-translations-l10n")
# The browser hand-off goes through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
