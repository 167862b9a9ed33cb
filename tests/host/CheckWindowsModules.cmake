# Checks the cross-built Windows modules: PE32+ x86-64 DLLs whose import table
# names Windows system DLLs only, with the entry points hosts look for.
#
#   cmake -DOBJDUMP=... -DBIN_DIR=... -P CheckWindowsModules.cmake

cmake_minimum_required(VERSION 3.16)

set(_allowed kernel32.dll user32.dll gdi32.dll opengl32.dll comdlg32.dll msvcrt.dll
             advapi32.dll shell32.dll ole32.dll)

set(_modules
  "Tarvane-Kestro.vst3/Contents/x86_64-win/Tarvane-Kestro.vst3|GetPluginFactory,InitDll,ExitDll"
  "Tarvane-Kestro.clap|clap_entry")

foreach(_entry IN LISTS _modules)
  string(REPLACE "|" ";" _parts "${_entry}")
  list(GET _parts 0 _file)
  list(GET _parts 1 _exports)
  string(REPLACE "," ";" _exports "${_exports}")
  set(_path "${BIN_DIR}/${_file}")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "missing Windows module ${_path}")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${_path}" OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${_path}")
  endif()
  if(NOT _dump MATCHES "Magic[ \t]+020b")
    message(FATAL_ERROR "${_file} is not a PE32+ image")
  endif()
  if(NOT _dump MATCHES "Characteristics[^\n]*\n([ \t]+[^\n]*\n)*[ \t]+DLL\n")
    message(FATAL_ERROR "${_file} is not a DLL")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" _imports "${_dump}")
  if(NOT _imports)
    message(FATAL_ERROR "${_file}: no import table found")
  endif()
  foreach(_import IN LISTS _imports)
    string(REPLACE "DLL Name: " "" _dll "${_import}")
    string(STRIP "${_dll}" _dll)
    string(TOLOWER "${_dll}" _dll_lower)
    if(NOT _dll_lower IN_LIST _allowed)
      message(FATAL_ERROR "${_file} imports ${_dll}, which is not a Windows system DLL")
    endif()
  endforeach()
  foreach(_export IN LISTS _exports)
    if(NOT _dump MATCHES "\\][ \t]+${_export}\n")
      message(FATAL_ERROR "${_file} does not export ${_export}")
    endif()
  endforeach()
  string(REPLACE "DLL Name: " "" _names "${_imports}")
  message(STATUS "${_file}: PE32+ DLL, imports ${_names}, exports ${_exports}")
endforeach()
