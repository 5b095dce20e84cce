# Shared build rules: warnings, sanitizers, core-library and test helpers.

set(KORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wformat=2)
if(KORVEL_WERROR)
  list(APPEND KORVEL_WARNINGS -Werror)
endif()

if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY KORVEL_CORE_TARGETS "")

# korvel_folder_sources(VAR)
# Every source file of the current folder and of its subfolders (*.cpp, *.h, and the
# windows' *.ui forms and *.qrc resources). This is the one way the libraries list their
# sources: each folder under src/ is one library and every source file in it belongs to
# it, so adding a file needs no edit of a list and none can be left out by mistake.
function(korvel_folder_sources var)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h"
       "${CMAKE_CURRENT_SOURCE_DIR}/*.ui" "${CMAKE_CURRENT_SOURCE_DIR}/*.qrc")
  list(SORT found)
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# korvel_core_library(NAME SOURCES ... LIBS ...)
# A static core library: may link Qt Core, Sql and Network, never Widgets or Gui.
function(korvel_core_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY KORVEL_CORE_TARGETS ${name})
endfunction()

# Fails the configuration when a core library links, directly or through another
# library, anything of Qt's GUI side.
function(korvel_check_core_has_no_widgets)
  get_property(targets GLOBAL PROPERTY KORVEL_CORE_TARGETS)
  foreach(t IN LISTS targets)
    set(seen "")
    set(queue ${t})
    while(queue)
      list(POP_FRONT queue cur)
      if(cur IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${cur})
      if(cur MATCHES "^Qt6?::(Gui|Widgets|Charts|Multimedia|MultimediaWidgets|PrintSupport|OpenGL)$")
        message(FATAL_ERROR "core library '${t}' links '${cur}': core code must not use Qt's GUI modules")
      endif()
      if(TARGET ${cur})
        get_target_property(libs ${cur} INTERFACE_LINK_LIBRARIES)
        if(libs)
          foreach(l IN LISTS libs)
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
            if(NOT l MATCHES "^\\$<")
              list(APPEND queue ${l})
            endif()
          endforeach()
        endif()
      endif()
    endwhile()
  endforeach()
endfunction()

# korvel_test(NAME SOURCES ... LIBS ... [GUI] [TIMEOUT s] [LABELS ...])
# A QtTest executable registered with CTest. GUI tests run on the offscreen platform.
function(korvel_test name)
  cmake_parse_arguments(A "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE Qt6::Test ${A_LIBS})
  target_compile_definitions(${name} PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "QT_QPA_PLATFORM=offscreen" "LC_ALL=C.UTF-8" "LANG=C.UTF-8")
  if(KORVEL_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt; in a core-only build the
# folders of the windows (ui, app) are left out.
function(korvel_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    get_filename_component(leaf "${child}" NAME)
    if(KORVEL_CORE_ONLY AND leaf MATCHES "^(ui|app)$")
      continue()
    endif()
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory(${leaf})
    endif()
  endforeach()
endfunction()
