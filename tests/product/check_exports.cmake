# Fails unless LIB exports exactly the product's dynamic symbols.
#
# The C++ library it links decides one of the names: libstdc++'s std::string carries the
# abi tag cxx11 into the mangled name of SERVICE_NAME, libc++'s leaves it unmangled.
execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
if(dynamic MATCHES "NEEDED[^\n]*\\[libc\\+\\+\\.so")
  set(service_name SERVICE_NAME)
else()
  set(service_name _Z12SERVICE_NAMEB5cxx11)
endif()
set(expected
  _Z11printCamLogiPKcS0_iS0_S0_z
  _Z11redirectLogv
  ${service_name}
  _Z13unRedirectLogv
  _Z17qelSetupCameraLogv
  _Z29usingCamaeraLogStatusAsQelLogv
  _ZN11LogRedirect10mpInstanceE
  getCameraLogProperty
  printCamLogMessage)
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name AND NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
    list(APPEND actual ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)
list(SORT expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ.\n  expected: ${expected}\n  actual:   ${actual}")
endif()
message(STATUS "exports: ${actual}")
