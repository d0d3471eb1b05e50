# What `cmake --install` puts in place, and so what the packages hold.
#
# POSIX: the binary in bin and the README in the doc folder; with
# FLIPENC_PACKAGE_FILES (the package preset and the Debian package) also the
# man page flipenc(1), the desktop files (a launcher to copy to the desktop or
# a panel, which runs the tool in a terminal on any file dropped on it; the
# context-menu entries of KDE's and PCManFM's file managers; the MIME type of
# .enc files) and the icon in the hicolor theme (SVG, and PNGs drawn from it
# with rsvg-convert). None of the desktop files is an application that a file
# manager offers under "Open With", so that no use of one can make flipenc
# what a double-click runs. The Debian package adds its copyright file and
# changelog from debian/.
# Windows: flipenc.exe, the README and the licence side by side, for a zip to
# unpack anywhere; the executable carries its own icon.

set(FLIPENC_ICON_SVG ${PROJECT_SOURCE_DIR}/res/flipenc.svg
    CACHE FILEPATH "The icon's source drawing")

if(WIN32)
  install(TARGETS flipenc RUNTIME DESTINATION .)
  # Notepad opens a .txt on a double click; a .md means nothing to Windows.
  # Its lines end in CR LF, as every Windows editor reads them; written again
  # whenever README.md changes.
  file(READ ${PROJECT_SOURCE_DIR}/README.md flipenc_readme)
  string(REPLACE "\r\n" "\n" flipenc_readme "${flipenc_readme}")
  string(REPLACE "\n" "\r\n" flipenc_readme "${flipenc_readme}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt.new "${flipenc_readme}")
  file(COPY_FILE ${PROJECT_BINARY_DIR}/README.txt.new ${PROJECT_BINARY_DIR}/README.txt ONLY_IF_DIFFERENT)
  file(REMOVE ${PROJECT_BINARY_DIR}/README.txt.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS flipenc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT FLIPENC_PACKAGE_FILES)
  return()
endif()

# Debian's policy wants man pages compressed; man reads them either way.
find_program(FLIPENC_GZIP gzip REQUIRED)
set(flipenc_man_gz ${CMAKE_CURRENT_BINARY_DIR}/doc/flipenc.1.gz)
add_custom_command(
  OUTPUT ${flipenc_man_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
  COMMAND ${FLIPENC_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/flipenc.1 > ${flipenc_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/flipenc.1
  COMMENT "Compressing the man page"
  VERBATIM)
install(FILES ${flipenc_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The launcher, outside the applications folders (doc/flipenc.desktop says
# why).
install(FILES ${PROJECT_SOURCE_DIR}/doc/flipenc.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/flipenc)
install(FILES ${PROJECT_SOURCE_DIR}/doc/flipenc.servicemenu.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus RENAME flipenc.desktop)
install(FILES ${PROJECT_SOURCE_DIR}/doc/flipenc.action.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/file-manager/actions RENAME flipenc.desktop)
install(FILES ${PROJECT_SOURCE_DIR}/doc/flipenc.mime.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME flipenc.xml)
# For software centres (AppStream).
install(FILES ${PROJECT_SOURCE_DIR}/doc/org.flipenc.flipenc.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(flipenc_icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${FLIPENC_ICON_SVG} DESTINATION ${flipenc_icon_dir}/scalable/apps
        RENAME flipenc.svg)

# Menus, docks and file managers that draw no SVG take the nearest PNG.
set(FLIPENC_ICON_SIZES 16 32 48 64 128 256)
find_program(FLIPENC_RSVG_CONVERT rsvg-convert)
set(flipenc_icon_pngs)
if(FLIPENC_RSVG_CONVERT)
  foreach(size IN LISTS FLIPENC_ICON_SIZES)
    set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/flipenc.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${FLIPENC_RSVG_CONVERT} --width=${size} --height=${size} --format=png
              --output=${png} ${FLIPENC_ICON_SVG}
      DEPENDS ${FLIPENC_ICON_SVG}
      COMMENT "Drawing the ${size}x${size} icon"
      VERBATIM)
    install(FILES ${png} DESTINATION ${flipenc_icon_dir}/${size}x${size}/apps)
    list(APPEND flipenc_icon_pngs ${png})
  endforeach()
else()
  message(WARNING "rsvg-convert not found (Debian package librsvg2-bin): "
                  "only the SVG icon will be installed")
endif()

add_custom_target(flipenc_install_files ALL DEPENDS ${flipenc_man_gz} ${flipenc_icon_pngs})
