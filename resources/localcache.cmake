# The initial web cache: every file below LocalCache/ (laid out by URL path) goes into
# LocalCache.zip as one flat entry whose name is the path with each "/" written as "__".
#
# Included from resources/CMakeLists.txt it declares the build step; run with
# `cmake -DSOURCE_DIR=.. -DSTAGE_DIR=.. -DOUTPUT=.. -P localcache.cmake` it packs the archive.
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  list(SORT files)
  file(REMOVE_RECURSE ${STAGE_DIR})
  file(MAKE_DIRECTORY ${STAGE_DIR})
  set(names)
  foreach(rel ${files})
    # "__" stands for "/", so a name part may not hold "__" or start or end with "_".
    string(REPLACE "/" ";" parts "${rel}")
    foreach(part ${parts})
      if(part MATCHES "__" OR part MATCHES "^_" OR part MATCHES "_$")
        message(FATAL_ERROR "LocalCache/${rel}: a path part may not contain \"__\" or begin or end with \"_\"")
      endif()
    endforeach()
    string(REPLACE "/" "__" flat "__${rel}")
    file(COPY_FILE ${SOURCE_DIR}/${rel} ${STAGE_DIR}/${flat})
    list(APPEND names ${flat})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "LocalCache/ holds no files")
  endif()
  # A fixed time stamp keeps the archive the same from build to build.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT}.tmp --format=zip "--mtime=2020-01-01 00:00:00 UTC" -- ${names}
    WORKING_DIRECTORY ${STAGE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE ${OUTPUT}.tmp)
    message(FATAL_ERROR "packing ${OUTPUT} failed: ${rc}")
  endif()
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
  return()
endif()

file(GLOB_RECURSE _localcache_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LocalCache/*)
set(_localcache_zip ${QUILVEX_APP_RESOURCES}/LocalCache.zip)
add_custom_command(OUTPUT ${_localcache_zip}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/LocalCache
          -DSTAGE_DIR=${CMAKE_CURRENT_BINARY_DIR}/LocalCache-stage -DOUTPUT=${_localcache_zip}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/localcache.cmake
  DEPENDS ${_localcache_files} ${CMAKE_CURRENT_SOURCE_DIR}/localcache.cmake
  COMMENT "Packing LocalCache.zip" VERBATIM)
add_custom_target(quilvex_localcache DEPENDS ${_localcache_zip})
add_dependencies(quilvex_bundle quilvex_localcache)
