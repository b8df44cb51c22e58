# The host flavours, read from host/flavours.def (the one list of them):
# ZAPMOD_FLAVOURS holds their names in order, ZAPMOD_FLAVOUR_MACRO_<name> the
# HOST_FLAVOUR_* a build for that flavour is compiled with.
set(ZAPMOD_FLAVOURS_DEF ${CMAKE_SOURCE_DIR}/host/flavours.def)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZAPMOD_FLAVOURS_DEF})
file(STRINGS ${ZAPMOD_FLAVOURS_DEF} zapmod_flavour_rows REGEX "^BBS_FLAVOUR\\(")
set(ZAPMOD_FLAVOURS)
foreach(row IN LISTS zapmod_flavour_rows)
  if(NOT row MATCHES "^BBS_FLAVOUR\\(([a-z_]+), *[0-9]+, *(HOST_FLAVOUR_[A-Z_]+),")
    message(FATAL_ERROR "${ZAPMOD_FLAVOURS_DEF}: cannot read the row '${row}'")
  endif()
  list(APPEND ZAPMOD_FLAVOURS ${CMAKE_MATCH_1})
  set(ZAPMOD_FLAVOUR_MACRO_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
if(NOT ZAPMOD_FLAVOURS)
  message(FATAL_ERROR "${ZAPMOD_FLAVOURS_DEF}: no flavour rows")
endif()
