# Lists the undefined symbols of the engine's object files and fails on any
# that is not one of the engine's own maths functions: the engine must not
# reach the allocator, locks, I/O or anything else that can block, nor the C
# runtime's maths (whose last bits differ between platforms).
#
#   cmake -DNM=... -DOBJECTS=a.o;b.o -P CheckAudioPathSymbols.cmake

cmake_minimum_required(VERSION 3.16)

set(_allowed _GLOBAL_OFFSET_TABLE_)
# the processor's features (cpuid, through libgcc), asked once when the module
# loads to choose the widest forms of the maths and of the engine's stages
set(_allowed_at_load __cpu_indicator_init __cpu_model)
set(_own_maths "^_ZN7DISTRHO6engine2cr")  # DISTRHO::engine::cr::

foreach(_object IN LISTS OBJECTS)
  execute_process(COMMAND "${NM}" -u "${_object}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${_object}")
  endif()
  string(REGEX MATCHALL "U [^\n]+" _symbols "${_out}")
  foreach(_symbol IN LISTS _symbols)
    string(REPLACE "U " "" _name "${_symbol}")
    string(STRIP "${_name}" _name)
    if(_name IN_LIST _allowed_at_load)
      continue()
    endif()
    if(NOT _name IN_LIST _allowed AND NOT _name MATCHES "${_own_maths}")
      message(FATAL_ERROR "the engine calls ${_name}")
    endif()
  endforeach()
  message(STATUS "${_object} calls only: ${_symbols}")
  if(_object MATCHES "TransientEngine")
    set(_found TRUE)
  endif()
endforeach()

if(NOT _found)
  message(FATAL_ERROR "engine object not found in ${OBJECTS}")
endif()
