# Authenticode signatures for the Windows packages, with osslsigncode
# (Debian package osslsigncode): SHA-256, and an RFC 3161 time stamp when a
# time-stamping server is named. Nothing is signed unless the environment
# names a key; a release sets:
#   FLIPENC_SIGN_CERT           the signing certificate and the chain up to
#                               its root's issuer (a PEM or DER file), or a
#                               PKCS#11 URI of the certificate on the token
#   FLIPENC_SIGN_KEY            its private key: a file, or a PKCS#11 URI
#                               (pkcs11:...) of the key on a token
#   FLIPENC_SIGN_PKCS11_MODULE  the token's PKCS#11 module (a .so), for a key
#                               on a token
#   FLIPENC_SIGN_PASS_FILE      a file holding the key's pass phrase or the
#                               token's PIN (optional)
#   FLIPENC_TIMESTAMP_URL       an RFC 3161 time-stamping server (optional:
#                               without it the signature is valid only as
#                               long as the certificate is)
# The key, and the file with its pass phrase, never come from the source
# tree (the build folders included): a key there would end up committed or
# copied with the tree.

set(flipenc_source_tree ${CMAKE_CURRENT_LIST_DIR}/../..)
cmake_path(ABSOLUTE_PATH flipenc_source_tree NORMALIZE)

# Sets VARIABLE to true when the environment asks for signatures, and fails
# when it names a key without a certificate or the other way round.
function(flipenc_signing_requested variable)
  if("$ENV{FLIPENC_SIGN_KEY}" STREQUAL "" AND "$ENV{FLIPENC_SIGN_CERT}" STREQUAL "")
    set(${variable} FALSE PARENT_SCOPE)
    return()
  endif()
  foreach(name FLIPENC_SIGN_KEY FLIPENC_SIGN_CERT)
    if("$ENV{${name}}" STREQUAL "")
      message(FATAL_ERROR "authenticode: signing asks for both FLIPENC_SIGN_KEY and FLIPENC_SIGN_CERT; ${name} is not set")
    endif()
  endforeach()
  set(${variable} TRUE PARENT_SCOPE)
endfunction()

# Fails when FILE (named by the environment variable NAME) is missing or lies
# in the source tree.
function(flipenc_outside_tree name file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "authenticode: ${name} names no file: ${file}")
  endif()
  file(REAL_PATH "${file}" real)
  file(REAL_PATH "${flipenc_source_tree}" tree)
  cmake_path(IS_PREFIX tree "${real}" NORMALIZE inside)
  if(inside)
    message(FATAL_ERROR "authenticode: ${name} is in the source tree (${real}); keep keys outside it")
  endif()
endfunction()

# Signs FILE in place and writes its signature, detached, to SIGNATURE (DER
# PKCS#7): attached to the unsigned file again (osslsigncode
# attach-signature), it gives the signed file byte for byte.
function(flipenc_sign file signature)
  find_program(FLIPENC_OSSLSIGNCODE osslsigncode)
  if(NOT FLIPENC_OSSLSIGNCODE)
    message(FATAL_ERROR "authenticode: osslsigncode is needed to sign (Debian package osslsigncode)")
  endif()
  # A PKCS#11 URI holds semicolons, which CMake reads as list separators:
  # the key and the certificate are passed quoted, each as one argument.
  set(key "$ENV{FLIPENC_SIGN_KEY}")
  set(cert "$ENV{FLIPENC_SIGN_CERT}")
  set(options -h sha256 -n flipenc)
  if(key MATCHES "^pkcs11:")
    if("$ENV{FLIPENC_SIGN_PKCS11_MODULE}" STREQUAL "")
      message(FATAL_ERROR "authenticode: a key on a token (${key}) needs FLIPENC_SIGN_PKCS11_MODULE")
    endif()
    list(APPEND options -pkcs11module "$ENV{FLIPENC_SIGN_PKCS11_MODULE}")
  else()
    flipenc_outside_tree(FLIPENC_SIGN_KEY "${key}")
  endif()
  set(cert_option -certs)
  if(cert MATCHES "^pkcs11:")
    set(cert_option -pkcs11cert)
  endif()
  if(NOT "$ENV{FLIPENC_SIGN_PASS_FILE}" STREQUAL "")
    flipenc_outside_tree(FLIPENC_SIGN_PASS_FILE "$ENV{FLIPENC_SIGN_PASS_FILE}")
    list(APPEND options -readpass $ENV{FLIPENC_SIGN_PASS_FILE})
  endif()
  if(NOT "$ENV{FLIPENC_TIMESTAMP_URL}" STREQUAL "")
    list(APPEND options -ts $ENV{FLIPENC_TIMESTAMP_URL})
  endif()
  set(signed ${file}.signed)
  file(REMOVE ${signed})
  execute_process(COMMAND ${FLIPENC_OSSLSIGNCODE} sign ${options} -key "${key}" ${cert_option} "${cert}"
                          -in ${file} -out ${signed}
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${signed})
    message(FATAL_ERROR "authenticode: osslsigncode could not sign ${file} (${status})")
  endif()
  file(RENAME ${signed} ${file})
  file(REMOVE ${signature})
  execute_process(COMMAND ${FLIPENC_OSSLSIGNCODE} extract-signature -in ${file} -out ${signature}
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "authenticode: osslsigncode could not extract the signature of ${file} (${status})")
  endif()
  message(STATUS "authenticode: ${file} signed, its signature in ${signature}")
endfunction()
