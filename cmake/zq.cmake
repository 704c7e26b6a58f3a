# Helpers shared by every library: sources are the .cpp files of the listed folders,
# tests are the .cpp files of a tests/ folder, one GoogleTest program per library.
#
# Include paths follow the dependency graph. Code includes headers as "libX/dir/file.h"; each
# library target gets its own include folder in the build tree (zq_inc/<target>/) holding links
# to the header folders of the library itself and of the libraries it may use (its LIBS, and
# theirs, transitively), and nothing else. A target that links a library sees that library's
# folder. So an include of a library that is not below the includer fails the build.

# Kept for old CMake lines only: new targets get their include paths from what they link.
set(ZQ_INCLUDE_ROOT ${CMAKE_SOURCE_DIR}/src/lib)
set(ZQ_INC_DIR ${CMAKE_BINARY_DIR}/zq_inc)

# zq_library(target DIRS d1 d2 ... LIBS l1 l2 ...)
# DIRS: source folders (relative to the library folder, "." for the folder itself); they are
# also the header folders the library offers. LIBS: what it may use (libraries and packages).
function(zq_library target)
  cmake_parse_arguments(A "" "" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    # A library whose sources are still to come builds from an empty unit.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${empty} "")
    set(srcs ${empty})
  endif()
  add_library(${target} STATIC ${srcs})
  get_filename_component(top ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(offers)
  foreach(d ${A_DIRS})
    if(d STREQUAL ".")
      list(APPEND offers "${top}!${CMAKE_CURRENT_SOURCE_DIR}")
    else()
      list(APPEND offers "${top}/${d}!${CMAKE_CURRENT_SOURCE_DIR}/${d}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY ZQ_OFFERS "${offers}")
  set_property(TARGET ${target} PROPERTY ZQ_USES "${A_LIBS}")
  set_property(GLOBAL APPEND PROPERTY ZQ_LIBRARIES ${target})
  target_include_directories(${target} PUBLIC ${ZQ_INC_DIR}/${target})
  # Source places in messages read "src/lib/...", also for headers found through the links.
  target_compile_options(${target} PUBLIC -fmacro-prefix-map=${ZQ_INC_DIR}/${target}/=src/lib/)
  target_link_libraries(${target} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

# zq_tests(name DIR dir LIBS l1 l2 ...): the test program sees what it links, and its own folder.
function(zq_tests name)
  cmake_parse_arguments(A "" "DIR" "LIBS" ${ARGN})
  file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_DIR}/*.cpp)
  if(NOT s)
    return()
  endif()
  add_executable(${name} ${s})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${A_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE ZQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# The libraries a library may use, itself included (its LIBS that are libraries, transitively).
function(zq_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    get_property(has TARGET ${t} PROPERTY ZQ_OFFERS SET)
    if(NOT has)
      continue()  # a package (OpenSSL::Crypto, ...): not ours
    endif()
    list(APPEND seen ${t})
    get_property(uses TARGET ${t} PROPERTY ZQ_USES)
    list(APPEND todo ${uses})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Called once at the end of the top CMakeLists.txt: makes every library's include folder (the
# libraries may be declared in any order, so this waits until all are known).
function(zq_finish)
  get_property(libs GLOBAL PROPERTY ZQ_LIBRARIES)
  foreach(t ${libs})
    zq_closure(${t} closure)
    set(offers)
    foreach(c ${closure})
      get_property(o TARGET ${c} PROPERTY ZQ_OFFERS)
      list(APPEND offers ${o})
    endforeach()
    list(REMOVE_DUPLICATES offers)
    list(SORT offers)  # a folder before the folders inside it ("!" sorts before "/")
    set(dir ${ZQ_INC_DIR}/${t})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    set(made)
    foreach(o ${offers})
      string(REPLACE "!" ";" pair "${o}")
      list(GET pair 0 rel)
      list(GET pair 1 abs)
      set(covered FALSE)
      foreach(m ${made})
        string(FIND "${rel}/" "${m}/" at)
        if(at EQUAL 0)
          set(covered TRUE)
        endif()
      endforeach()
      if(covered)
        continue()
      endif()
      get_filename_component(parent ${dir}/${rel} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${abs} ${dir}/${rel} SYMBOLIC)
      list(APPEND made ${rel})
    endforeach()
  endforeach()
endfunction()

# zq_fuzzer(name SRC file LIBS l1 l2 ...): a libFuzzer program, only with -DZQ_FUZZ=ON (clang).
# Run it bounded, e.g. build/fuzz/.../name -max_total_time=60.
function(zq_fuzzer name)
  cmake_parse_arguments(A "" "SRC" "LIBS" ${ARGN})
  if(NOT ZQ_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SRC})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
