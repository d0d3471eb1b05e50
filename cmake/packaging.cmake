# The Windows packages that `cpack` makes in the build directory: a .zip of
# flipenc.exe, its README and its licence, as cmake/install.cmake installs
# them, and the per-user installer made from the same files. The Debian
# package is built from debian/ with dpkg-buildpackage.
if(NOT WIN32)
  return()
endif()

# Values reach CPackConfig.cmake as written here, regular expressions included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME flipenc)
set(CPACK_PACKAGE_VENDOR "flipenc maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encode a file by complementing its bytes, and decode it back")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
# flipenc.exe signed first when the environment names a key, before the
# zip and the installer take it (cmake/windows/authenticode.cmake); then
# every staged file stamped with SOURCE_DATE_EPOCH, so that two builds pack
# equal archives.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/windows/sign-exe.cmake
                            ${CMAKE_CURRENT_LIST_DIR}/cpack-fixed-times.cmake)
# The per-user installer, made from the files staged for the zip.
find_program(FLIPENC_WIXL wixl)
if(FLIPENC_WIXL)
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/windows/msi.cmake)
  set(CPACK_FLIPENC_MSI_ICON ${PROJECT_BINARY_DIR}/res/flipenc-apps.ico)
else()
  message(STATUS "wixl not found (Debian package wixl): cpack makes no .msi")
endif()

include(CPack)
