if(QUENBRY_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
  add_compile_definitions(QUENBRY_SANITIZED=1)
endif()
if(QUENBRY_FUZZ)
  # The whole tree gets coverage instrumentation and the sanitizers; only the fuzz
  # targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(QUENBRY_SANITIZED=1 QUENBRY_FUZZING=1)
endif()
