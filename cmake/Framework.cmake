# The plug-in framework (DPF) from Debian's dpf-source package.
#
# The build never uses the installed copy in place: it copies it into the build
# folder, applies the plug-in's own patches from cmake/patches (in name order,
# each exactly, without offset or fuzz) and builds from that copy. Changing a
# patch or the installed version re-creates the copy.

set(KESTRO_DPF_INSTALL_DIR "/usr/share/dpf" CACHE PATH "Installed DPF sources (Debian package dpf-source)")

# The dpf-source version the patches were made for: each applies to it
# exactly, with no offset and no fuzz. Regenerate them when this changes.
set(KESTRO_DPF_PATCHED_VERSION "1.6+ds-2")

if(NOT EXISTS "${KESTRO_DPF_INSTALL_DIR}/distrho/DistrhoPlugin.hpp")
  message(FATAL_ERROR "DPF not found in ${KESTRO_DPF_INSTALL_DIR}: install Debian's dpf-source package")
endif()

find_program(PATCH_EXECUTABLE patch REQUIRED)

# The installed version, where Debian's package database can say.
set(_dpf_found_version "unknown (no dpkg-query)")
find_program(DPKG_QUERY_EXECUTABLE dpkg-query)
if(DPKG_QUERY_EXECUTABLE)
  execute_process(
    COMMAND "${DPKG_QUERY_EXECUTABLE}" -W "-f=\${Version}" dpf-source
    OUTPUT_VARIABLE _dpf_found_version
    ERROR_QUIET
    RESULT_VARIABLE _dpkg_result)
  if(NOT _dpkg_result EQUAL 0 OR _dpf_found_version STREQUAL "")
    set(_dpf_found_version "unknown (dpf-source not in the package database)")
  endif()
endif()
set(_dpf_versions "the patches were made for dpf-source ${KESTRO_DPF_PATCHED_VERSION}, found ${_dpf_found_version}")
if(DPKG_QUERY_EXECUTABLE AND NOT _dpf_found_version STREQUAL KESTRO_DPF_PATCHED_VERSION)
  message(WARNING "Framework: ${_dpf_versions} in ${KESTRO_DPF_INSTALL_DIR}. "
    "Every patch must still apply exactly; check what changed between the two versions before trusting the build.")
endif()

file(GLOB KESTRO_FRAMEWORK_PATCHES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/patches/*.patch")
list(SORT KESTRO_FRAMEWORK_PATCHES)

set(_stamp_text "${KESTRO_DPF_INSTALL_DIR} ${_dpf_found_version}")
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
    # strictly: a hunk found elsewhere (an offset) or with fewer context
    # lines (fuzz) may land in code the patch was not written for
    execute_process(
      COMMAND "${PATCH_EXECUTABLE}" -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch -i "${_patch}"
      WORKING_DIRECTORY "${DPF_COPY_DIR}"
      RESULT_VARIABLE _result
      OUTPUT_VARIABLE _output
      ERROR_VARIABLE _output)
    if(NOT _result EQUAL 0 OR _output MATCHES "[Oo]ffset|[Ff]uzz|Hunk")
      file(REMOVE "${_stamp_file}")
      message(FATAL_ERROR "Framework patch ${_name} does not apply exactly to ${KESTRO_DPF_INSTALL_DIR} "
        "(${_dpf_versions}):\n${_output}")
    endif()
    message(STATUS "Applied framework patch ${_name} cleanly")
  endforeach()
  file(WRITE "${_stamp_file}" "${_stamp_text}")
endif()

add_subdirectory("${DPF_COPY_DIR}" "${CMAKE_BINARY_DIR}/dpf-build" EXCLUDE_FROM_ALL)
