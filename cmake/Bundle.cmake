# The application directory keeps the macOS bundle layout the system relies on.
set(QUILVEX_APP_DIR ${CMAKE_BINARY_DIR}/quilvex.app)
set(QUILVEX_APP_CONTENTS ${QUILVEX_APP_DIR}/Contents)
set(QUILVEX_APP_MACOS ${QUILVEX_APP_CONTENTS}/MacOS)
set(QUILVEX_APP_RESOURCES ${QUILVEX_APP_CONTENTS}/Resources)
file(MAKE_DIRECTORY ${QUILVEX_APP_MACOS} ${QUILVEX_APP_RESOURCES})

# Builds the whole bundle and nothing else (the package is made from it).
add_custom_target(quilvex_app_bundle)

# Puts a program into the bundle's Contents/MacOS (or another folder under Contents).
function(quilvex_bundle_program target)
  cmake_parse_arguments(ARG "" "SUBDIR" "" ${ARGN})
  if(ARG_SUBDIR)
    set(dir ${QUILVEX_APP_CONTENTS}/${ARG_SUBDIR})
  else()
    set(dir ${QUILVEX_APP_MACOS})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  add_dependencies(quilvex_app_bundle ${target})
endfunction()

# Adds the library of one subsystem folder: every .cpp below it, recursively.
# quilvex_subsystem_library(target [DEPS public-libs...] [PRIVATE_DEPS libs...])
function(quilvex_subsystem_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # program/ folders hold entry points (main), built as executables by the folder itself;
  # gtk/ folders are desktop adapters, a library of their own linked only into the programs.
  list(FILTER srcs EXCLUDE REGEX "/program/|/gtk/")
  # Any other subfolder with a CMakeLists.txt of its own builds a target of its own too (tray/).
  file(GLOB_RECURSE _own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(_list ${_own_lists})
    get_filename_component(_own_dir ${_list} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${_own_dir}/")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # Nothing written yet: an empty interface library keeps dependants linking.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
