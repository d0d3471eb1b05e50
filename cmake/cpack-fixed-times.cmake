# Run by cpack between staging the files and packing them: with
# SOURCE_DATE_EPOCH set, every staged file and folder gets that time, so that
# two builds of one commit pack the same archive whenever and wherever they
# run (the zip's own times are local: pack with TZ=UTC0 for equal archives
# across time zones).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
file(GLOB_RECURSE flipenc_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${CPACK_TEMPORARY_DIRECTORY}
                        ${flipenc_staged} COMMAND_ERROR_IS_FATAL ANY)
