# Builds the mapping tables that most whole conversions of the tests share (5760 x 2880 mono
# sources at five tiles per face edge) into the shared cache, once, before those tests start:
# two tests starting side by side would otherwise each build the same tables.
#   cmake -DTOOL=convertomv -DCACHE=cache-folder -DSCRATCH=scratch-folder -P PrepareSharedTables.cmake
foreach(var TOOL CACHE SCRATCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(tables "${CACHE}/MappingFile_5_1_Sphere360_5760_2880.mapping")
if(EXISTS "${tables}")
  return()
endif()
if(WIN32)
  set(null_device NUL)
else()
  set(null_device /dev/null)
endif()
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}" "${CACHE}")
execute_process(
  COMMAND ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=5760x2880:rate=30
          -frames:v 1 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p "${SCRATCH}/one-frame.mkv"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make the one-frame source: ${result}")
endif()
# The container is of no use; the tables land in the cache.
execute_process(
  COMMAND "${TOOL}" convert "${SCRATCH}/one-frame.mkv" "${SCRATCH}/one-frame.omb" --faces 5 --work-dir "${CACHE}"
  INPUT_FILE ${null_device}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "convertomv convert did not build the tables: ${result}")
endif()
if(NOT EXISTS "${tables}")
  message(FATAL_ERROR "the conversion left no tables in ${CACHE}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
