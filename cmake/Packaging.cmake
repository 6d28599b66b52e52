# What a desktop installs besides the programs and the library: man pages, the AppStream metainfo, the
# copyright and changelog files; and the Debian package that holds everything (`cpack -G DEB`, see
# scripts/package.sh). Everything takes its version from project().

# The release date: the date of the last commit (so that two builds of one commit are alike), or
# SOURCE_DATE_EPOCH when the builder sets it, or today.
set(vextrel_release_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(vextrel_release_epoch STREQUAL "")
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE vextrel_release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
endif()
set(vextrel_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${vextrel_release_epoch}")
string(TIMESTAMP VEXTREL_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VEXTREL_RELEASE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${vextrel_saved_epoch}")

set(VEXTREL_MAINTAINER "The Vextrel developers <developers@vextrel.org>")
set(VEXTREL_HOMEPAGE "https://vextrel.org/vextrel/")
set(VEXTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vextrel)

# Man pages and the changelog, compressed as Debian wants them: gzip -9, without name and time stamp.
set(vextrel_gzipped)
foreach(page IN ITEMS vextrel.1 vexlink.1 vexprobe.1 changelog)
    configure_file(packaging/${page}.in ${PROJECT_BINARY_DIR}/packaging/${page} @ONLY)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/${page}.gz
        COMMAND gzip -9 -n -f -k ${PROJECT_BINARY_DIR}/packaging/${page}
        DEPENDS ${PROJECT_BINARY_DIR}/packaging/${page} VERBATIM)
    list(APPEND vextrel_gzipped ${PROJECT_BINARY_DIR}/packaging/${page}.gz)
endforeach()
add_custom_target(vextrel_packaging_files ALL DEPENDS ${vextrel_gzipped})
install(FILES ${PROJECT_BINARY_DIR}/packaging/vexlink.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${VEXTREL_DOC_DIR})

if(VEXTREL_BUILD_GUI)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/vextrel.1.gz ${PROJECT_BINARY_DIR}/packaging/vexprobe.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    configure_file(packaging/org.vextrel.Vextrel.metainfo.xml.in
        ${PROJECT_BINARY_DIR}/packaging/org.vextrel.Vextrel.metainfo.xml @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/org.vextrel.Vextrel.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# A stripped install (`cmake --install --strip`, cpack) also drops what Debian's own packaging tools drop:
# the debug sections of the static library and the compiler's .comment notes of the programs.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
            \"\${root}/${CMAKE_INSTALL_LIBDIR}/libvexlink.a\")
        foreach(program IN ITEMS vextrel vexprobe vexlink)
            if(EXISTS \"\${root}/${CMAKE_INSTALL_BINDIR}/\${program}\")
                execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                    \"\${root}/${CMAKE_INSTALL_BINDIR}/\${program}\")
            endif()
        endforeach()
    endif()
")

# The Debian package: vextrel_<version>_<arch>.deb, its dependencies computed from the binaries by
# dpkg-shlibdeps. Build it from a tree configured with CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vextrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vextrel developers")
set(CPACK_PACKAGE_CONTACT "${VEXTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "debug message viewer for the Linux desktop")
# Lines of at most 80 characters, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION "Vextrel shows, as numbered lines, the debug texts that programs under
development send to it, optionally stamped with the time of arrival and the
sender's process id. Reception can be stopped or paused, the log cleared or
saved, and the window kept on top, turned into a see-through overlay or
hidden in the notification area.

Programs send through the VexLink library (C, libc only; headers, static
library, CMake package and pkg-config module included), Qt programs through
its header-only message handler, Python programs through the vexlink module
or its logging handler, and shell pipelines through the vexlink command.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXTREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VEXTREL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded as plugins, so dpkg-shlibdeps cannot see them: the X11 platform plugin (Wayland sessions use it
# through XWayland) and the SVG image plugin that draws the icons and the About pictures. Qt's own
# translations are loaded as data: the file dialog and the buttons speak the menus' language with them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
