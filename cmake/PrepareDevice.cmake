# Copies every file of SRC that DST lacks; never overwrites device state.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
foreach(f ${files})
  if(NOT EXISTS ${DST}/${f})
    get_filename_component(d ${DST}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${d})
    file(COPY ${SRC}/${f} DESTINATION ${d})
  endif()
endforeach()
# Empty directories the programs expect.
foreach(d data/app-ephemeral persist/sensors mnt/vendor/persist/sensors sim/state)
  file(MAKE_DIRECTORY ${DST}/${d})
endforeach()
