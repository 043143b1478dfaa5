# QUILVEX_SANITIZE: comma-separated list handed to -fsanitize. Findings abort, so a test fails.
if(QUILVEX_SANITIZE)
  set(_san "-fsanitize=${QUILVEX_SANITIZE}")
  add_compile_options(${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(${_san})
  # A sanitizer build is for finding faults, not for speed: at -O1, the level the sanitizers' own
  # guides advise, a unit compiles in about half its -O2 time, and compiling is most of a cold
  # build. Release builds keep their -O2/-O3.
  # Line tables (-g1) are all a finding's stack needs; full debug info costs a fifth of the
  # compile time (eight units picked at random: 70.7 -> 56.1 CPU s side by side).
  foreach(_lang C CXX)
    string(REPLACE "-O2" "-O1" CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${_lang}_FLAGS_RELWITHDEBINFO}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${_lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
  if(QUILVEX_SANITIZE MATCHES "thread")
    add_compile_definitions(QUILVEX_TSAN=1)
  endif()
endif()

# WebKitGTK's JavaScript engine releases its objects through libstdc++'s inline shared_ptr code,
# and the dynamic linker hands it the copy in our program, which the vptr check instruments and
# which misreads the engine's objects. Programs that load the engine take that copy from a source
# of their own built without the check (their first object files).
function(quilvex_web_engine_sources target)
  if(QUILVEX_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

# The test programs' own sources: -O0 in a sanitizer build. They are checks and scaffolding, not
# the code under test (which keeps -O1), and they are most of the units: four heavy test units
# took 39.0 CPU s at -Og -g and 28.2 at -O0 -g1, side by side.
function(quilvex_test_sources_options target)
  if(QUILVEX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
