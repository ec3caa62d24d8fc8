# The Debian source packages whose code a static link put into the
# program, with the versions installed when it was linked, for the Debian
# package's Static-Built-Using and Built-Using fields:
#   cmake -DMAP=<linker map> -DHEADERS=<a.h,b.h> -DBUILD_DIR=<build folder>
#         -DOUTPUT=<file> -DSOURCE_REQUIRED=glibc,liblockfile -P built-using.cmake
# Every file that the linker took code from (an archive that gave it a
# member, an object file it loaded) and every header-only library that the
# sources compile in (HEADERS) is looked up with dpkg; the build's own
# files are no package's. OUTPUT gets one line a field, "Static-Built-Using:
# glibc (= 2.36-9), ..." naming them all and "Built-Using: ..." naming
# those of SOURCE_REQUIRED, whose licences ask for their sources to be
# available beside the program; nothing where dpkg is missing.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" SOURCE_REQUIRED "${SOURCE_REQUIRED}")
string(REPLACE "," ";" HEADERS "${HEADERS}")
find_program(DPKG_QUERY dpkg-query)
if(NOT DPKG_QUERY)
  file(WRITE ${OUTPUT} "")
  return()
endif()
# "/usr/lib/x86_64-linux-gnu/libc.a(libc-start.o)" or "LOAD .../crt1.o";
# only these lines, as others hold brackets, which a CMake list keeps
# together.
file(STRINGS ${MAP} lines REGEX "^(/[^ ()]+\\.a\\(|LOAD /[^ ]+\\.o$)")
set(inputs ${HEADERS})
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^LOAD |\\([^/]*$" "" path "${line}")
  cmake_path(NORMAL_PATH path)
  cmake_path(IS_PREFIX BUILD_DIR "${path}" own)
  if(NOT own)
    list(APPEND inputs ${path})
  endif()
endforeach()
list(REMOVE_DUPLICATES inputs)
if(NOT inputs)
  message(WARNING "${MAP} names no file msglift was linked from (not GNU "
                  "ld's map?): the package gets no Static-Built-Using")
endif()

# The packages of the files: dpkg-query prints "libc6-dev:amd64: <file>"
# (or "a, b: <file>") for each file it knows. A file it does not know
# under the name the linker used may be known under the name it leads to.
set(packages "")
foreach(input IN LISTS inputs)
  file(REAL_PATH ${input} real)
  set(package "")
  foreach(name IN ITEMS ${input} ${real})
    execute_process(COMMAND ${DPKG_QUERY} -S ${name}
      OUTPUT_VARIABLE owner ERROR_QUIET)
    string(REGEX MATCH "(^|\n)([^ ,\n]+)(, [^\n]*)?: [^\n]*" owner "${owner}")
    if(CMAKE_MATCH_2)
      set(package ${CMAKE_MATCH_2})
      break()
    endif()
  endforeach()
  if(package)
    list(APPEND packages ${package})
  else()
    message(WARNING "No Debian package holds ${input}, which msglift was "
                    "linked from: the package's Static-Built-Using lacks it")
  endif()
endforeach()
list(REMOVE_DUPLICATES packages)

set(all "")
set(required "")
foreach(package IN LISTS packages)
  execute_process(
    COMMAND ${DPKG_QUERY} -W -f=\${source:Package}\t\${source:Version} ${package}
    OUTPUT_VARIABLE source RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT source MATCHES "^([^\t]+)\t(.+)$")
    message(WARNING "dpkg-query names no source package of ${package}")
    continue()
  endif()
  set(entry "${CMAKE_MATCH_1} (= ${CMAKE_MATCH_2})")
  list(APPEND all "${entry}")
  if(CMAKE_MATCH_1 IN_LIST SOURCE_REQUIRED)
    list(APPEND required "${entry}")
  endif()
endforeach()
list(REMOVE_DUPLICATES all)
list(REMOVE_DUPLICATES required)
list(SORT all)
list(SORT required)
list(JOIN all ", " all)
list(JOIN required ", " required)
set(fields "")
if(all)
  set(fields "Static-Built-Using: ${all}\n")
endif()
if(required)
  string(APPEND fields "Built-Using: ${required}\n")
endif()
file(WRITE ${OUTPUT} "${fields}")
