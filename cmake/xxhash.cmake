# XXH3, the journal's checksums, from Debian's libxxhash-dev, as the
# imported target xxhash::xxhash: compiled from its header into every
# build. The cross builds search their own root for headers, so each file
# is found outside it and copied into a folder of its own among the
# generated files, which is all the target exposes.
#
# Another of xxHash's files goes into MSGLIFT_XXHASH_FILES; one that must
# be compiled (a source, such as its run-time dispatch) is then added to
# the target with target_sources(xxhash::xxhash INTERFACE
# ${MSGLIFT_XXHASH_DIR}/<file>), which compiles it into whatever links it.
set(MSGLIFT_XXHASH_FILES xxhash.h)
set(MSGLIFT_XXHASH_DIR ${MSGLIFT_GENERATED_DIR}/xxhash)

# Each file's path is the cache variable MSGLIFT_<FILE> (MSGLIFT_XXHASH_H),
# which the packaging reads for the package's Static-Built-Using.
foreach(file IN LISTS MSGLIFT_XXHASH_FILES)
  string(MAKE_C_IDENTIFIER ${file} id)
  string(TOUPPER ${id} id)
  find_file(MSGLIFT_${id} ${file} PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  configure_file(${MSGLIFT_${id}} ${MSGLIFT_XXHASH_DIR}/${file} COPYONLY)
endforeach()

add_library(xxhash::xxhash INTERFACE IMPORTED)
# An imported target's headers are system headers to its users: xxHash's
# own warnings stay out of the project's.
set_target_properties(xxhash::xxhash PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${MSGLIFT_XXHASH_DIR})
