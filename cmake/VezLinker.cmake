# Linux programs and libraries are linked with lld-19 where it is installed (scripts/setup installs
# it): several times quicker than GNU ld on this tree's many test programs and their debug
# information. VEZ_LINKER names another linker program (empty: the compiler's default). The Windows
# build links with lld through its toolchain file.
if(NOT WIN32)
  find_program(VEZ_LLD_PROGRAM ld.lld-19)
  set(_vez_linker_default "")
  if(VEZ_LLD_PROGRAM)
    set(_vez_linker_default ${VEZ_LLD_PROGRAM})
  endif()
  set(VEZ_LINKER "${_vez_linker_default}" CACHE FILEPATH "The linker program (empty: the compiler's default)")
  if(VEZ_LINKER)
    add_link_options(--ld-path=${VEZ_LINKER})
  endif()
endif()
