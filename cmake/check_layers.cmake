# Fails when a source file under SOURCE_DIR/src includes a folder of ours that
# its own folder may not include (README, "Layout"), when a folder is not in the
# table below, or when core/ includes anything beyond the standard library and POSIX.
#   cmake -DSOURCE_DIR=<top of the tree> -P cmake/check_layers.cmake
cmake_minimum_required(VERSION 3.25)

# What each folder may include besides itself, lowest layer first.
set(allowed_platform "")
set(allowed_core "")
set(allowed_diagnostics platform core)
set(allowed_bridge diagnostics platform core)
set(allowed_documents bridge diagnostics platform core)
set(allowed_desktop bridge diagnostics platform core)
set(allowed_relays bridge diagnostics platform core)
set(allowed_printer core)
set(allowed_app documents desktop relays bridge diagnostics printer platform core)
set(layers platform core diagnostics bridge documents desktop relays printer app)
# Libraries that core/ must not reach: it builds for the printer service as well.
set(core_refused glib gtk gdk webkit2 jsc curl uriparser uuid nlohmann pappl cups)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()

set(violations "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
    continue()
  endif()
  if(NOT folder IN_LIST layers)
    list(APPEND violations "src/${folder}: a folder with no place in the layer table")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/src/${folder}/*.h ${SOURCE_DIR}/src/${folder}/*.cpp ${SOURCE_DIR}/src/${folder}/*.in)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*\"([a-z_]+)/")
        set(target ${CMAKE_MATCH_1})
        if(target IN_LIST layers AND NOT target STREQUAL folder AND NOT target IN_LIST allowed_${folder})
          list(APPEND violations "${source}: ${folder}/ may not include ${target}/ (${line})")
        endif()
      elseif(folder STREQUAL "core" AND line MATCHES "#[ \t]*include[ \t]*<([a-z0-9_]+)")
        if(CMAKE_MATCH_1 IN_LIST core_refused)
          list(APPEND violations "${source}: core/ takes the standard library and POSIX only (${line})")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Layer check failed:\n  ${text}")
endif()
