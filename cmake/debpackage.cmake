# Read by cpack for each package it makes. Without dpkg-shlibdeps it would
# quietly leave the Debian package's dependencies on the C library out.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(shlibdeps dpkg-shlibdeps)
  if(NOT shlibdeps)
    message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps: apt-get install dpkg-dev")
  endif()
  # cpack runs file on each installed file to find the programs among them
  find_program(fileprog file)
  if(NOT fileprog)
    message(FATAL_ERROR "The Debian package needs the file program: apt-get install file")
  endif()
endif()
