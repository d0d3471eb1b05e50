# Packages made by `cpack` in the build directory: a .deb on Debian and
# Ubuntu, a .zip of flipenc.exe, its README and its licence for Windows. They
# hold what cmake/install.cmake installs.

# Values reach CPackConfig.cmake as written here, regular expressions included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME flipenc)
set(CPACK_PACKAGE_VENDOR "flipenc maintainers")
set(FLIPENC_MAINTAINER "flipenc maintainers <maintainers@users.noreply.c-seed-b2d14e81.example>"
    CACHE STRING "Name and mail address of the packages' maintainer")
set(CPACK_PACKAGE_CONTACT "${FLIPENC_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encode a file by complementing its bytes, and decode it back")
set(CPACK_PACKAGE_DESCRIPTION
    "flipenc writes an encoded copy of the file it is given, or decodes an\n"
    "encoded copy (a name ending in enc) back. The copy holds the file's\n"
    "three-character extension followed by every byte replaced by 255 minus\n"
    "its value. It is meant to have a file dropped on it: the desktop entry\n"
    "runs it in a terminal, where it waits for a key once the file is written.\n"
    "It prints nothing and always exits with status 0.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES /\\.git/ /build/)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  # The per-user installer, made from the files staged for the zip.
  find_program(FLIPENC_WIXL wixl)
  if(FLIPENC_WIXL)
    set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/windows/msi.cmake)
    set(CPACK_FLIPENC_MSI_ICON ${PROJECT_BINARY_DIR}/res/flipenc.ico)
  else()
    message(STATUS "wixl not found (Debian package wixl): cpack makes no .msi")
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The version after the hyphen is the packaging's own, as in the Debian
  # changelog that the package holds.
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${FLIPENC_DEBIAN_REVISION})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The C and C++ libraries, at the versions the binary really needs.
  find_program(FLIPENC_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(FLIPENC_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    if(FLIPENC_PACKAGE_FILES)
      message(STATUS "dpkg-shlibdeps not found (Debian package dpkg-dev): "
                     "the .deb depends on the build system's libc6 and libstdc++6")
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12)")
  endif()
endif()

include(CPack)
