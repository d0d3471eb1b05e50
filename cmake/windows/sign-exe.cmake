# Run by cpack between staging the files and packing them, before anything
# else sees them: when the environment names a signing key
# (cmake/windows/authenticode.cmake), flipenc.exe is signed where it is
# staged, so that the zip and the installer's cabinet (and its file hashes)
# hold the signed executable. Its detached signature goes beside the
# packages, as <package>.exe.sig.
include(${CMAKE_CURRENT_LIST_DIR}/authenticode.cmake)
flipenc_signing_requested(flipenc_sign_packages)
if(flipenc_sign_packages)
  flipenc_sign(${CPACK_TEMPORARY_DIRECTORY}/flipenc.exe
               ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.exe.sig)
endif()
