# A CLAP module target for DPF's CMake support, which has none in Debian's
# version. Mirrors what that module does for VST3, with the framework's own
# CLAP wrapper and export list.
#
#   kestro_add_clap_module(<plugin name>)
#
# creates <name>-clap, built as <build>/bin/<name>.clap.

function(kestro_add_clap_module NAME)
  dpf__add_module("${NAME}-clap")
  dpf__add_plugin_main("${NAME}-clap" "clap")
  dpf__add_ui_main("${NAME}-clap" "clap" "dgl-opengl")
  dpf__set_module_export_list("${NAME}-clap" "clap")
  target_link_libraries("${NAME}-clap" PRIVATE "${NAME}-dsp" "${NAME}-ui")
  set_target_properties("${NAME}-clap" PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin/$<0:>"
    ARCHIVE_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/obj/clap/$<0:>"
    OUTPUT_NAME "${NAME}"
    PREFIX ""
    SUFFIX ".clap")
endfunction()

# The same CLAP module for WebAssembly (a WCLAP), without the editor:
#
#   kestro_add_wclap_module(<plugin name>)
#
# creates <name>-wclap, built as <build>/bin/<name>.wclap/module.wasm. It is a
# WASI reactor: the host instantiates it, calls _initialize, then reads
# clap_entry, the address of the CLAP entry structure in the module's memory.
# The host puts its own callbacks (the clap_host functions) into the module's
# function table, which therefore is exported and can grow, and allocates the
# structures it hands to the plug-in with the module's malloc and free.
function(kestro_add_wclap_module NAME)
  dpf__add_executable("${NAME}-wclap")
  dpf__add_plugin_main("${NAME}-wclap" "clap")
  target_link_libraries("${NAME}-wclap" PRIVATE "${NAME}-dsp")
  target_link_options("${NAME}-wclap" PRIVATE
    -mexec-model=reactor
    -Wl,--export=clap_entry
    -Wl,--export=malloc
    -Wl,--export=free
    -Wl,--export-table
    -Wl,--growable-table)
  set_target_properties("${NAME}-wclap" PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin/${NAME}.wclap/$<0:>"
    OUTPUT_NAME "module"
    SUFFIX ".wasm")
endfunction()
