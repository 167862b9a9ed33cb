# Lists the undefined symbols of the engine's object file and fails on any
# that is not a maths function: the engine must not reach the allocator,
# locks, I/O or anything else that can block.
#
#   cmake -DNM=... -DOBJECTS=a.o;b.o -P CheckAudioPathSymbols.cmake

cmake_minimum_required(VERSION 3.16)

set(_allowed powf tanhf log10f expm1 _GLOBAL_OFFSET_TABLE_)

foreach(_object IN LISTS OBJECTS)
  if(NOT _object MATCHES "TransientEngine")
    continue()
  endif()
  execute_process(COMMAND "${NM}" -u "${_object}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${_object}")
  endif()
  string(REGEX MATCHALL "U [^\n]+" _symbols "${_out}")
  foreach(_symbol IN LISTS _symbols)
    string(REPLACE "U " "" _name "${_symbol}")
    string(STRIP "${_name}" _name)
    if(NOT _name IN_LIST _allowed)
      message(FATAL_ERROR "the engine calls ${_name}")
    endif()
  endforeach()
  message(STATUS "engine calls only: ${_symbols}")
  set(_found TRUE)
endforeach()

if(NOT _found)
  message(FATAL_ERROR "engine object not found in ${OBJECTS}")
endif()
