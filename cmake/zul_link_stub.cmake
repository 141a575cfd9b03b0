# Links the link stub of libzul.so: the library's own objects again, as a shared object whose
# soname is the full path of the real libzul.so.0 where programs will load it. A program linked
# against the stub needs the library by that path, and the loader opens it at once; needed by
# its bare name through a run path, it is looked for first in every hardware-capability
# subdirectory of the run path (eight of them on i386), and the C library after it through the
# same directories, some fifteen failing system calls at the start of every task. The stub is
# only ever read by the linker; its code never runs.
#
#   cmake -DCC=<compiler> -DFLAGS=<;-list> -DSONAME=<path> -DOBJECTS=<file listing objects>
#         -DOUTPUT=<path> -P zul_link_stub.cmake
foreach(v CC SONAME OBJECTS OUTPUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "zul_link_stub.cmake: ${v} is not set")
  endif()
endforeach()
get_filename_component(SONAME "${SONAME}" ABSOLUTE)
get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(
  COMMAND ${CC} ${FLAGS} -shared -static-libgcc -Wl,-soname,${SONAME} -o ${OUTPUT} @${OBJECTS}
          -lpthread -ldl
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot link the link stub ${OUTPUT}: ${err}")
endif()
