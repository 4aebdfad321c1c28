# Debian's hardening flags, as dpkg-buildflags gives them to a package build (stack protector,
# fortified functions, read-only relocations bound at start-up). Not for the sanitizer and fuzz
# builds (the sanitizers replace the fortified functions) nor without optimisation (fortify needs it).
option(QUARLO_DEBIAN_FLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
string(TOUPPER "${CMAKE_BUILD_TYPE}" quarlo_build_type)
if(QUARLO_DEBIAN_FLAGS AND DPKG_BUILDFLAGS AND NOT QUARLO_SANITIZE AND NOT QUARLO_FUZZ
   AND NOT quarlo_build_type STREQUAL "DEBUG")
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE quarlo_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(quarlo_${kind} UNIX_COMMAND "${quarlo_${kind}}")
  endforeach()
  # -O2 and -g come with the build type already.
  list(REMOVE_ITEM quarlo_CFLAGS -O2 -g)
  list(REMOVE_ITEM quarlo_CXXFLAGS -O2 -g)
  add_compile_options(${quarlo_CPPFLAGS}
                      "$<$<COMPILE_LANGUAGE:C>:${quarlo_CFLAGS}>"
                      "$<$<COMPILE_LANGUAGE:CXX>:${quarlo_CXXFLAGS}>")
  add_link_options(${quarlo_LDFLAGS})
  message(STATUS "Debian build flags: ${quarlo_CPPFLAGS} ${quarlo_CXXFLAGS} ${quarlo_LDFLAGS}")
endif()
