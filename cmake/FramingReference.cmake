# The second reading of the proxy's message framing (fuzz/FramingDifferential.cpp) over the
# system's HTTP/1.x parser (Debian's libhttp-parser-dev): a test dependency only, never linked
# into the program. Linux trees only. Included by tests/ and fuzz/; the first defines it.
if(NOT TARGET quenstral_framing_reference)
  find_path(QUENSTRAL_HTTP_PARSER_INCLUDE http_parser.h REQUIRED)
  find_library(QUENSTRAL_HTTP_PARSER_LIBRARY http_parser REQUIRED)
  add_library(quenstral_framing_reference STATIC ${PROJECT_SOURCE_DIR}/fuzz/FramingDifferential.cpp)
  target_include_directories(quenstral_framing_reference PRIVATE ${QUENSTRAL_HTTP_PARSER_INCLUDE})
  target_link_libraries(quenstral_framing_reference PUBLIC quenstral_net ${QUENSTRAL_HTTP_PARSER_LIBRARY})
  if(QUENSTRAL_FUZZ AND NOT QUENSTRAL_TESTS)
    target_compile_options(quenstral_framing_reference PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endif()
