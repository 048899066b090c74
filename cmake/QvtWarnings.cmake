# Warning sets for project code. qvt_codec gets the picky set on top: it is
# the code that handles hostile bytes.
set(QVT_WARNINGS -Wall -Wextra -Wpedantic)
if(QVT_WERROR)
  list(APPEND QVT_WARNINGS -Werror)
endif()
set(QVT_CODEC_WARNINGS ${QVT_WARNINGS} -Wconversion -Wsign-conversion -Wshadow)

function(qvt_set_warnings target)
  target_compile_options(${target} PRIVATE ${QVT_WARNINGS})
endfunction()

function(qvt_set_codec_warnings target)
  target_compile_options(${target} PRIVATE ${QVT_CODEC_WARNINGS})
endfunction()
