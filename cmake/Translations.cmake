# Translations: Qt's lrelease (Debian: qt6-l10n-tools) compiles a .ts file into the .qm that QTranslator
# loads. Qt's CMake package for it comes with the Qt tools' development files, which nothing else here
# needs, so the program is called directly.
find_program(VEXTREL_LRELEASE NAMES lrelease-qt6 lrelease
    HINTS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS} /usr/lib/qt6/bin REQUIRED)

# vextrel_compile_translation(<ts file> <qm file>): <qm file> is made at build time, for a target that
# lists it among its sources or resources.
function(vextrel_compile_translation ts qm)
    get_filename_component(dir ${qm} DIRECTORY)
    add_custom_command(OUTPUT ${qm}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${VEXTREL_LRELEASE} -silent ${ts} -qm ${qm}
        DEPENDS ${ts} VERBATIM)
endfunction()
