# Makes the per-user Windows installer, flipenc-<version>-win64.msi, with
# wixl (Debian package wixl) from cmake/windows/flipenc.wxs.
#
# cpack runs it after staging the zip's files, so that the installer holds
# the very bytes the zip does; it writes the installer beside the zip. Run by
# hand it takes the same inputs as -D settings:
#   cmake -DFLIPENC_MSI_FILES=DIR -DFLIPENC_MSI_VERSION=X.Y.Z
#         -DFLIPENC_MSI_ICON=ICO -DFLIPENC_MSI_OUTPUT=FILE -P msi.cmake
# DIR holds flipenc.exe, README.txt and LICENSE.txt; ICO is the icon that
# Apps & features shows. With a signing key named in the environment
# (authenticode.cmake) the installer is signed, and its signature written,
# detached, to FILE.sig.
cmake_minimum_required(VERSION 3.25)

if(CPACK_TEMPORARY_DIRECTORY)
  set(FLIPENC_MSI_FILES ${CPACK_TEMPORARY_DIRECTORY})
  set(FLIPENC_MSI_VERSION ${CPACK_PACKAGE_VERSION})
  set(FLIPENC_MSI_ICON ${CPACK_FLIPENC_MSI_ICON})
  set(FLIPENC_MSI_OUTPUT ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
endif()
foreach(input FILES VERSION ICON OUTPUT)
  if(NOT FLIPENC_MSI_${input})
    message(FATAL_ERROR "msi.cmake: FLIPENC_MSI_${input} is not set")
  endif()
endforeach()
find_program(FLIPENC_WIXL wixl)
find_program(FLIPENC_MSIBUILD msibuild)
if(NOT FLIPENC_WIXL OR NOT FLIPENC_MSIBUILD)
  message(FATAL_ERROR "msi.cmake: wixl and msibuild are needed (Debian packages wixl and msitools)")
endif()

# The package's codes come from everything that goes into it, so that
# building the same sources again gives the same codes rather than random
# ones. The package code names these exact bytes. The product code changes
# with them too: installed over an equal package it repairs, and over any
# other of this version or an older one it upgrades (the .wxs lets a package
# of the same version replace the installed one). Were it made from the
# version alone, a rebuilt package of the same version (another executable,
# a fixed README) would be taken for the installed one and silently change
# nothing.
set(code_namespace 3F6A2C1D-7B84-4E59-A0D3-C85E1B92F4A7)
# The upgrade code is the same in every version, forever: it is how a newer
# version finds and replaces an older one.
set(upgrade_code 6C1F3E0B-8A57-4F2D-9B64-2E7D5A90C318)
set(package_inputs "${FLIPENC_MSI_VERSION}")
foreach(input ${CMAKE_CURRENT_LIST_DIR}/flipenc.wxs ${FLIPENC_MSI_ICON}
              ${FLIPENC_MSI_FILES}/flipenc.exe ${FLIPENC_MSI_FILES}/README.txt
              ${FLIPENC_MSI_FILES}/LICENSE.txt)
  file(SHA256 ${input} hash)
  string(APPEND package_inputs " ${hash}")
endforeach()
string(UUID package_code NAMESPACE ${code_namespace} NAME "${package_inputs}" TYPE SHA1 UPPER)
string(UUID product_code NAMESPACE ${code_namespace} NAME "product ${package_inputs}" TYPE SHA1 UPPER)

# wixl writes the time it runs into the summary information, as the
# package's creation and last-save times. With SOURCE_DATE_EPOCH set it runs
# under faketime with its clock stopped at that time, so that two builds of
# one commit are equal; file times are not faked: the cabinet takes each
# file's own, which cpack has stamped already.
set(wixl_clock)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "msi.cmake: SOURCE_DATE_EPOCH is not a number of seconds: '$ENV{SOURCE_DATE_EPOCH}'")
  endif()
  find_program(FLIPENC_FAKETIME faketime)
  if(NOT FLIPENC_FAKETIME)
    message(FATAL_ERROR "msi.cmake: faketime is needed with SOURCE_DATE_EPOCH set (Debian package faketime)")
  endif()
  set(wixl_clock ${CMAKE_COMMAND} -E env FAKETIME_FMT=%s ${FLIPENC_FAKETIME} -f $ENV{SOURCE_DATE_EPOCH})
endif()

# wixl finds the files named in the .wxs only beside it or in its working
# folder, and takes no absolute names for them.
file(RELATIVE_PATH icon ${FLIPENC_MSI_FILES} ${FLIPENC_MSI_ICON})
execute_process(
  COMMAND ${wixl_clock} ${FLIPENC_WIXL} --arch x64 -D Version=${FLIPENC_MSI_VERSION}
          -D ProductCode=${product_code} -D UpgradeCode=${upgrade_code} -D Icon=${icon}
          -o ${FLIPENC_MSI_OUTPUT} ${CMAKE_CURRENT_LIST_DIR}/flipenc.wxs
  WORKING_DIRECTORY ${FLIPENC_MSI_FILES}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msi.cmake: wixl failed (${status})")
endif()
# wixl writes the row that finds the installed versions to replace without
# msidbUpgradeAttributesVersionMaxInclusive (512), whatever IncludeMaximum
# says: without it a package of the same version would install beside the
# installed one. The row is written again here with it, and with
# msidbUpgradeAttributesVersionMinInclusive (256). Attributes is part of the
# table's key, so the row is replaced rather than updated.
set(upgrade_row "'{${upgrade_code}}', '0.0.0', '${FLIPENC_MSI_VERSION}', 768, 'OLDERFLIPENCFOUND'")
execute_process(
  COMMAND ${FLIPENC_MSIBUILD} ${FLIPENC_MSI_OUTPUT}
          -q "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'OLDERFLIPENCFOUND'"
          -q "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES (${upgrade_row})"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msi.cmake: msibuild could not rewrite the Upgrade table (${status})")
endif()
execute_process(
  COMMAND ${FLIPENC_MSIBUILD} ${FLIPENC_MSI_OUTPUT} -s "flipenc ${FLIPENC_MSI_VERSION}"
          "The flipenc authors" "x64;1033" "{${package_code}}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msi.cmake: msibuild failed (${status})")
endif()
# Signed last, when the environment names a key: the signature covers the
# whole database, the summary included. Its detached signature goes beside
# it, as <installer>.sig.
include(${CMAKE_CURRENT_LIST_DIR}/authenticode.cmake)
flipenc_signing_requested(sign_installer)
if(sign_installer)
  flipenc_sign(${FLIPENC_MSI_OUTPUT} ${FLIPENC_MSI_OUTPUT}.sig)
endif()
message(STATUS "msi.cmake: ${FLIPENC_MSI_OUTPUT} made")
