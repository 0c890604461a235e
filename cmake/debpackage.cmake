# Read by cpack when it makes the Debian package. Without dpkg-shlibdeps
# cpack would quietly leave out the dependencies on the C library.
find_program(shlibdeps dpkg-shlibdeps)
if(NOT shlibdeps)
  message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps: apt-get install dpkg-dev")
endif()
