# QUILVEX_SANITIZE: comma-separated list handed to -fsanitize. Findings abort, so a test fails.
if(QUILVEX_SANITIZE)
  set(_san "-fsanitize=${QUILVEX_SANITIZE}")
  add_compile_options(${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(${_san})
  if(QUILVEX_SANITIZE MATCHES "thread")
    add_compile_definitions(QUILVEX_TSAN=1)
  endif()
endif()
