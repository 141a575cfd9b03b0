# MPI programs for the PMI tests and benchmarks, built with MPICH's compiler wrapper. Only the
# distribution's x86_64 MPICH is there to link with: elsewhere ZUL_MPI_MISSING says why, and
# the tests and benchmarks that need the programs report it and skip.
set(ZUL_MPI_MISSING "")
find_program(ZUL_MPICC NAMES mpicc.mpich mpicc)
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZUL_MPI_MISSING "MPI programs run on the x86_64 build only (the distribution's MPICH is 64-bit)")
elseif(NOT ZUL_MPICC)
  set(ZUL_MPI_MISSING "no mpicc found: install mpich and libmpich-dev")
else()
  # Another MPI may own the plain mpicc name; the programs must be MPICH's.
  execute_process(COMMAND ${ZUL_MPICC} -show OUTPUT_VARIABLE zul_mpicc_show ERROR_QUIET)
  if(NOT zul_mpicc_show MATCHES "mpich")
    set(ZUL_MPI_MISSING "${ZUL_MPICC} is not MPICH's compiler wrapper: install mpich and libmpich-dev")
  endif()
endif()

# zul_add_mpi_programs(TARGET DIR [WITH_ZUL] SOURCES src.c... [DEPENDS header...])
# Builds DIR/<name> from each <name>.c with mpicc, all behind one target built by default;
# DEPENDS names the headers they include (mpicc runs as a plain command, not scanned).
# WITH_ZUL links libzul.so as well (DIR/<name>_zul): such a task has both the control pipe
# and the PMI socket. Does nothing where MPICH is missing.
function(zul_add_mpi_programs target dir)
  cmake_parse_arguments(ARG "WITH_ZUL" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ZUL_MPI_MISSING STREQUAL "")
    return()
  endif()
  set(outputs "")
  set(suffix "")
  set(extra "")
  set(depends "")
  if(ARG_WITH_ZUL)
    set(suffix "_zul")
    # The library must stay needed although the program calls none of it; a sanitizer build's
    # library needs its run-time linked into the program.
    separate_arguments(link_flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
    set(extra ${link_flags} -Wl,--push-state,--no-as-needed $<TARGET_FILE:zul> -Wl,--pop-state
              -Wl,-rpath,$<TARGET_FILE_DIR:zul>)
    set(depends zul)
  endif()
  foreach(src ${ARG_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(path ${src} ABSOLUTE)
    add_custom_command(OUTPUT ${dir}/${name}${suffix}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${ZUL_MPICC} -O2 -Wall -Werror -o ${dir}/${name}${suffix} ${path} ${extra}
      DEPENDS ${path} ${depends} ${ARG_DEPENDS}
      COMMENT "mpicc ${name}${suffix}")
    list(APPEND outputs ${dir}/${name}${suffix})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
