# Installation and the Debian package. Included from the top CMakeLists.txt.
#
#   cmake --install build --prefix PREFIX   every program under PREFIX/bin;
#                                           zalt-gui's desktop entry and icon
#                                           under PREFIX/share
#   (cd build && cpack -G DEB)              zalt_<version>_<arch>.deb, installing
#                                           under /usr, its dependencies found by
#                                           dpkg-shlibdeps (package dpkg-dev,
#                                           and `file`)
include(GNUInstallDirs)

install(TARGETS trov zalt zalt-board zalt-esp zalt-miniloader zalt-gui
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/gui/zalt-gui.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/gui/zalt-gui.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_PACKAGE_NAME zalt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zalt maintainers")
set(CPACK_PACKAGE_CONTACT "Zalt maintainers <maintainers@users.noreply.c-seed-9d14615a.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for a drone autopilot board")
set(CPACK_PACKAGE_DESCRIPTION
    "Backs up and restores autopilot parameters, uploads autopilot firmware through \
the bootloader and flashes the board's ESP32 module, from a window (zalt-gui) or \
the command line (zalt). Also: trov, a Trovlink client; zalt-miniloader, a \
standalone firmware uploader; zalt-esp, an ESP32 flasher; zalt-board, a virtual \
board for trying the tools without hardware.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The dependencies are the shared libraries the programs load, as dpkg-shlibdeps
# finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
