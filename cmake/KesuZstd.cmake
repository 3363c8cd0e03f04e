# libzstd: cameralogd compresses complete pieces with it and camlogcat reads them. Optional:
# without it (e.g. a cross build whose target root has no libzstd), cameralogd keeps every
# piece plain and camlogcat reports a compressed piece as unreadable.
# Targets link kesu_zstd; KESU_HAVE_ZSTD is 1 in their code when the library was found.
option(KESU_ZSTD "Compress complete pieces with libzstd when it is found" ON)
add_library(kesu_zstd INTERFACE)
if(KESU_ZSTD)
  find_path(KESU_ZSTD_INCLUDE_DIR zstd.h)
  find_library(KESU_ZSTD_LIBRARY zstd)
endif()
if(KESU_ZSTD AND KESU_ZSTD_INCLUDE_DIR AND KESU_ZSTD_LIBRARY)
  target_include_directories(kesu_zstd INTERFACE ${KESU_ZSTD_INCLUDE_DIR})
  target_link_libraries(kesu_zstd INTERFACE ${KESU_ZSTD_LIBRARY})
  target_compile_definitions(kesu_zstd INTERFACE KESU_HAVE_ZSTD=1)
  message(STATUS "libzstd: ${KESU_ZSTD_LIBRARY}: complete pieces are compressed")
else()
  target_compile_definitions(kesu_zstd INTERFACE KESU_HAVE_ZSTD=0)
  if(KESU_ZSTD)
    message(WARNING "libzstd not found (install libzstd-dev for the target): cameralogd "
                    "keeps complete pieces plain and camlogcat cannot read compressed ones")
  else()
    message(STATUS "libzstd not used (KESU_ZSTD=OFF): complete pieces stay plain")
  endif()
endif()
