# Warnings are errors for all of our own code; third-party code is built without these.
function(quenbry_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wshadow=local -Wno-missing-field-initializers)
endfunction()
