# The fuzz targets and what each links; shared by the libFuzzer build
# (fuzz/CMakeLists.txt) and the replay tests of the default build
# (tests/reliability/CMakeLists.txt).
set(ZAPMOD_FUZZ_TARGETS channel message_file telnet forms web)
set(ZAPMOD_FUZZ_LIBS_channel minibbs_channels)
set(ZAPMOD_FUZZ_LIBS_message_file minibbs_channels)
set(ZAPMOD_FUZZ_LIBS_telnet minibbs_server)
set(ZAPMOD_FUZZ_LIBS_forms minibbs_forms)
set(ZAPMOD_FUZZ_LIBS_web minibbs_http)
# Targets that load the built module.
set(ZAPMOD_FUZZ_LOADS_MODULE channel telnet)

# Sets up `target` (an executable built from fuzz/<name>_fuzz.cpp plus
# whatever the caller adds) with its libraries and, when it loads the module,
# the module directory and the host's exported entry points.
function(zapmod_fuzz_setup target name)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZAPMOD_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ZAPMOD_FUZZ_LIBS_${name}})
  if(name IN_LIST ZAPMOD_FUZZ_LOADS_MODULE)
    target_compile_definitions(${target} PRIVATE ZAPMOD_MODULE_DIR="${ZAPMOD_MODULE_DIR}")
    minibbs_export_services(${target})
    add_dependencies(${target} zapmod_modules)
  endif()
endfunction()
