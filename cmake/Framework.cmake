# The plug-in framework (DPF) from Debian's dpf-source package.
#
# The build never uses the installed copy in place: it copies it into the build
# folder, applies the plug-in's own patches from cmake/patches (in name order)
# and builds from that copy. Changing a patch re-creates the copy.

set(KESTRO_DPF_INSTALL_DIR "/usr/share/dpf" CACHE PATH "Installed DPF sources (Debian package dpf-source)")

if(NOT EXISTS "${KESTRO_DPF_INSTALL_DIR}/distrho/DistrhoPlugin.hpp")
  message(FATAL_ERROR "DPF not found in ${KESTRO_DPF_INSTALL_DIR}: install Debian's dpf-source package")
endif()

find_program(PATCH_EXECUTABLE patch REQUIRED)

file(GLOB KESTRO_FRAMEWORK_PATCHES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/patches/*.patch")
list(SORT KESTRO_FRAMEWORK_PATCHES)

set(_stamp_text "${KESTRO_DPF_INSTALL_DIR}")
foreach(_patch IN LISTS KESTRO_FRAMEWORK_PATCHES)
  file(SHA256 "${_patch}" _hash)
  string(APPEND _stamp_text "\n${_patch} ${_hash}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRO_FRAMEWORK_PATCHES})

set(DPF_COPY_DIR "${CMAKE_BINARY_DIR}/dpf")
set(_stamp_file "${CMAKE_BINARY_DIR}/dpf.stamp")
set(_old_stamp "")
if(EXISTS "${_stamp_file}")
  file(READ "${_stamp_file}" _old_stamp)
endif()

if(NOT _old_stamp STREQUAL _stamp_text OR NOT EXISTS "${DPF_COPY_DIR}/distrho")
  message(STATUS "Copying DPF from ${KESTRO_DPF_INSTALL_DIR}")
  # no stamp while the copy is incomplete: an interrupted run starts over
  file(REMOVE "${_stamp_file}")
  file(REMOVE_RECURSE "${DPF_COPY_DIR}")
  file(COPY "${KESTRO_DPF_INSTALL_DIR}/" DESTINATION "${DPF_COPY_DIR}")
  foreach(_patch IN LISTS KESTRO_FRAMEWORK_PATCHES)
    get_filename_component(_name "${_patch}" NAME)
    message(STATUS "Applying framework patch ${_name}")
    execute_process(
      COMMAND "${PATCH_EXECUTABLE}" -p1 --forward --batch --silent -i "${_patch}"
      WORKING_DIRECTORY "${DPF_COPY_DIR}"
      RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      file(REMOVE "${_stamp_file}")
      message(FATAL_ERROR "Framework patch ${_name} does not apply to ${KESTRO_DPF_INSTALL_DIR}")
    endif()
  endforeach()
  file(WRITE "${_stamp_file}" "${_stamp_text}")
endif()

add_subdirectory("${DPF_COPY_DIR}" "${CMAKE_BINARY_DIR}/dpf-build" EXCLUDE_FROM_ALL)
