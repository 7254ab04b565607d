# Warnings are errors for all of our own code under g++, the compiler of record;
# clang builds only the fuzz targets, where its extra warnings are shown but do not
# stop the run. g++ 12 gives false -Wrestrict reports inside std::string at -O3
# (shown, not fatal). Third-party code is built without these.
function(quenbry_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Werror -Wshadow=local -Wno-error=restrict>
    $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local -Wno-unused-const-variable>)
endfunction()
