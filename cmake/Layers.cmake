# Library targets by layer, and the check that keeps every include pointing down.
#
# qavtor_layer(<name> [DIRS <folder>...] [FILES <file>...] [PUBLIC <dep>...] [PRIVATE <dep>...]
#              [PRIVATE_HEADERS <header>...])
#   Makes the library <name> of the files of the given folders (not those below them; tests,
#   *_test.cpp, are left out) and of the single FILES (for a folder shared by two targets).
#   A target without a .cpp file is an INTERFACE library. PUBLIC and PRIVATE name the project
#   targets and packages it links, as target_link_libraries takes them. PRIVATE_HEADERS are
#   headers of its folders that only its own files and its tests may include.
#
# qavtor_test_program(<name> FILES <file>... LINK <dep>... [FRIEND <target>...])
#   Registers a test program made elsewhere for the check: its files may include what LINK
#   gives and the private headers of each FRIEND (the targets it tests).
#
# qavtor_layers_check() writes what the check needs and makes each registered target depend on
# its check, so that the build of a target fails on an include that is not allowed: a header of
# a target it does not link (directly, or through the PUBLIC links of what it links), or a
# private header of another target. Paths are relative to the source folder; only includes of
# the project's own folders are looked at.

function(_qavtor_rel out)
  set(rel)
  foreach(f ${ARGN})
    file(RELATIVE_PATH r ${CMAKE_SOURCE_DIR} ${f})
    list(APPEND rel ${r})
  endforeach()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

function(_qavtor_project_deps out)
  get_property(all GLOBAL PROPERTY QAVTOR_LAYERS)
  set(deps)
  foreach(d ${ARGN})
    if(d IN_LIST all)
      list(APPEND deps ${d})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

function(qavtor_layer name)
  cmake_parse_arguments(L "" "" "DIRS;FILES;PUBLIC;PRIVATE;PRIVATE_HEADERS" ${ARGN})
  set(files)
  foreach(dir ${L_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c
         ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  foreach(f ${L_FILES})
    list(APPEND files ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
  set(sources ${files})
  list(FILTER sources INCLUDE REGEX "\\.(cpp|c)$")
  if(sources)
    add_library(${name} STATIC ${files})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  else()
    add_library(${name} INTERFACE ${files})
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC} ${L_PRIVATE})
    # What an INTERFACE library links is public to its users.
    set(L_PUBLIC ${L_PUBLIC} ${L_PRIVATE})
    set(L_PRIVATE)
  endif()
  _qavtor_rel(rel ${files})
  set_property(GLOBAL APPEND PROPERTY QAVTOR_LAYERS ${name})
  set_property(GLOBAL PROPERTY QAVTOR_FILES_${name} ${rel})
  set_property(GLOBAL PROPERTY QAVTOR_PUBLIC_${name} ${L_PUBLIC})
  set_property(GLOBAL PROPERTY QAVTOR_PRIVATE_${name} ${L_PRIVATE})
  set_property(GLOBAL PROPERTY QAVTOR_PRIVATE_HEADERS_${name} ${L_PRIVATE_HEADERS})
endfunction()

function(qavtor_test_program name)
  cmake_parse_arguments(T "" "" "FILES;LINK;FRIEND" ${ARGN})
  _qavtor_rel(rel ${T_FILES})
  set_property(GLOBAL APPEND PROPERTY QAVTOR_TEST_PROGRAMS ${name})
  set_property(GLOBAL PROPERTY QAVTOR_FILES_${name} ${rel})
  set_property(GLOBAL PROPERTY QAVTOR_PUBLIC_${name})
  set_property(GLOBAL PROPERTY QAVTOR_PRIVATE_${name} ${T_LINK})
  set_property(GLOBAL PROPERTY QAVTOR_FRIENDS_${name} ${T_FRIEND})
endfunction()

# The targets whose headers `name` sees through its PUBLIC links, itself included.
function(_qavtor_public_closure name out)
  set(seen ${name})
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo t)
    get_property(pub GLOBAL PROPERTY QAVTOR_PUBLIC_${t})
    _qavtor_project_deps(pub ${pub})
    foreach(p ${pub})
      if(NOT p IN_LIST seen)
        list(APPEND seen ${p})
        list(APPEND todo ${p})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(qavtor_layers_check)
  get_property(layers GLOBAL PROPERTY QAVTOR_LAYERS)
  get_property(programs GLOBAL PROPERTY QAVTOR_TEST_PROGRAMS)
  set(map "# Written by CMake: which target owns each header, and what each target may include.\n")
  foreach(t ${layers})
    get_property(files GLOBAL PROPERTY QAVTOR_FILES_${t})
    get_property(private GLOBAL PROPERTY QAVTOR_PRIVATE_HEADERS_${t})
    foreach(f ${files})
      if(f MATCHES "\\.h$")
        string(APPEND map "set(\"OWNER_${f}\" ${t})\n")
        get_filename_component(base ${f} NAME)
        if(base IN_LIST private)
          string(APPEND map "set(\"PRIVATE_${f}\" ON)\n")
        endif()
      endif()
    endforeach()
  endforeach()
  set(dir ${CMAKE_BINARY_DIR}/layering)
  file(MAKE_DIRECTORY ${dir})
  foreach(t ${layers} ${programs})
    get_property(files GLOBAL PROPERTY QAVTOR_FILES_${t})
    get_property(pub GLOBAL PROPERTY QAVTOR_PUBLIC_${t})
    get_property(priv GLOBAL PROPERTY QAVTOR_PRIVATE_${t})
    get_property(friends GLOBAL PROPERTY QAVTOR_FRIENDS_${t})
    _qavtor_project_deps(direct ${pub} ${priv})
    set(allowed ${t})
    foreach(d ${direct})
      _qavtor_public_closure(${d} c)
      list(APPEND allowed ${c})
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    string(APPEND map "set(\"FILES_${t}\" ${files})\nset(\"ALLOWED_${t}\" ${allowed})\n")
    string(APPEND map "set(\"FRIENDS_${t}\" ${friends})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/map.cmake CONTENT "${map}")
  foreach(t ${layers} ${programs})
    get_property(files GLOBAL PROPERTY QAVTOR_FILES_${t})
    list(TRANSFORM files PREPEND ${CMAKE_SOURCE_DIR}/)
    add_custom_command(
      OUTPUT ${dir}/${t}.stamp
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DMAP=${dir}/map.cmake -DLAYER=${t}
              -DSTAMP=${dir}/${t}.stamp -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
      DEPENDS ${files} ${dir}/map.cmake ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
      COMMENT "Checking the includes of ${t}"
      VERBATIM)
    add_custom_target(${t}_layering DEPENDS ${dir}/${t}.stamp)
    add_dependencies(${t} ${t}_layering)
  endforeach()
endfunction()
