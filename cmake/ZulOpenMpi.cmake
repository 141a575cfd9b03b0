# Whether Open MPI programs can be built and served here: Open MPI's compiler wrapper and this
# build's PMIx server (zulpmix, from pmix/, which sets ZUL_HAVE_PMIX). Where either is missing
# ZUL_OPENMPI_MISSING says why, and the tests that need the programs report it and skip.
set(ZUL_OPENMPI_MISSING "")
find_program(ZUL_MPICC_OPENMPI NAMES mpicc.openmpi)
if(NOT ZUL_HAVE_PMIX)
  set(ZUL_OPENMPI_MISSING "this build has no PMIx server (the PMIx server library is amd64-only here, or missing: install libpmix-dev)")
elseif(NOT ZUL_MPICC_OPENMPI)
  set(ZUL_OPENMPI_MISSING "no mpicc.openmpi found: install openmpi-bin and libopenmpi-dev")
endif()
