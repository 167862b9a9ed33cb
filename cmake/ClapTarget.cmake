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
