# The stand-in runtime laid out as an installed TVM FFI package: what
# find_package(tvm_ffi) finds in a prefix where `cmake --install` put the
# component "tvm_ffi_package". It lets CI build the host side of the project
# against a runtime it did not build itself.
get_filename_component(_tvm_ffi_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET tvm_ffi::tvm_ffi_shared)
  add_library(tvm_ffi::tvm_ffi_shared SHARED IMPORTED)
  set_target_properties(tvm_ffi::tvm_ffi_shared PROPERTIES
    IMPORTED_LOCATION "${_tvm_ffi_prefix}/lib/libtvm_ffi.so"
    IMPORTED_SONAME "libtvm_ffi.so")
endif()
unset(_tvm_ffi_prefix)
