# Writes one gzip-compressed manual page from a program's --help and --version.
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=<path> -DSUMMARY=<text>
#         -DINCLUDE=<file.h2m> -DOUTPUT=<page.1.gz> -P manpage.cmake
foreach(var HELP2MAN GZIP PROGRAM SUMMARY INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

get_filename_component(name ${PROGRAM} NAME)
get_filename_component(directory ${PROGRAM} DIRECTORY)
get_filename_component(common_dir ${INCLUDE} DIRECTORY)
get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})

# The shared sections, with SEE ALSO naming every other page of the suite
# but not this one.
file(READ ${common_dir}/common.h2m common_text)
set(see_also "")
foreach(other ledgerprobe rosterprobe patrondesk setupwizard setupconsole specbench tallyforge)
  if(NOT other STREQUAL name)
    if(see_also)
      string(APPEND see_also ",\n")
    endif()
    string(APPEND see_also ".BR ${other} (1)")
  endif()
endforeach()
string(REPLACE "@SEE_ALSO@" "${see_also}" common_text "${common_text}")
if(name STREQUAL "specbench")
  # The skill editor opens no credential database.
  string(REGEX REPLACE "\\[CREDENTIAL DATABASE\\].*\\[SEE ALSO\\]" "[SEE ALSO]" common_text "${common_text}")
endif()
set(common ${out_dir}/${name}.common.h2m)
file(WRITE ${common} "${common_text}")
string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})

# The windowed programs print their help before they load a platform; the
# offscreen one is set all the same, so nothing here could ever reach a
# display. Run by bare name through PATH, so the page's synopsis shows the
# name and not the build directory.
set(ENV{QT_QPA_PLATFORM} offscreen)
set(ENV{PATH} "${directory}:$ENV{PATH}")
# A sanitizer build's leak report at exit would end up in no page; keep it quiet.
set(ENV{ASAN_OPTIONS} detect_leaks=0)
if(NOT DEFINED ENV{XDG_RUNTIME_DIR})
  set(runtime ${out_dir}/.runtime)
  file(MAKE_DIRECTORY ${runtime})
  file(CHMOD ${runtime} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{XDG_RUNTIME_DIR} ${runtime})
endif()

# The title carries the command's name; the version is the program's own.
execute_process(COMMAND ${name} --version
  OUTPUT_VARIABLE version_output RESULT_VARIABLE result ERROR_QUIET)
string(STRIP "${version_output}" version_output)
if(NOT result EQUAL 0 OR NOT version_output MATCHES "([^ \n]+)$")
  message(FATAL_ERROR "${name} --version failed (${result}): ${version_output}")
endif()
set(version ${CMAKE_MATCH_1})

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${SUMMARY}
          "--version-string=${name} ${version}"
          --include=${INCLUDE} --include=${common} --output=${page} ${name}
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${name}: ${errors}")
endif()

execute_process(COMMAND ${GZIP} -9 -n -f ${page} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}")
endif()
