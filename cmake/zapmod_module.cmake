# The ZAPMOD module, built once per host flavour (the list is host/flavours.def).
# Each build exports exactly one symbol, _INIT__ZAPMOD; everything else is hidden.
file(GLOB ZAPMOD_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/core/*.cpp ${CMAKE_SOURCE_DIR}/keys/*.cpp ${CMAKE_SOURCE_DIR}/menus/*.cpp)

set(ZAPMOD_MODULE_TARGETS)
foreach(flavour IN LISTS ZAPMOD_FLAVOURS)
  set(target zapmod_${flavour})
  list(APPEND ZAPMOD_MODULE_TARGETS ${target})
  add_library(${target} MODULE ${ZAPMOD_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE HOST_FLAVOUR=${ZAPMOD_FLAVOUR_MACRO_${flavour}})
  target_compile_options(${target} PRIVATE ${ZAPMOD_WARNINGS} -fvisibility=hidden
                         -fvisibility-inlines-hidden -fno-exceptions -fno-rtti)
  target_link_options(${target} PRIVATE
                      -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zapmod.map)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target}
                        LIBRARY_OUTPUT_DIRECTORY ${ZAPMOD_MODULE_DIR})
endforeach()

# The module's text files go beside the module files.
file(GLOB ZAPMOD_TEXT_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/messages/*)
add_custom_target(zapmod_texts ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZAPMOD_MODULE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZAPMOD_TEXT_FILES} ${ZAPMOD_MODULE_DIR}
  DEPENDS ${ZAPMOD_TEXT_FILES}
  COMMENT "Copying the module's text files")
add_custom_target(zapmod_modules ALL DEPENDS ${ZAPMOD_MODULE_TARGETS} zapmod_texts)
