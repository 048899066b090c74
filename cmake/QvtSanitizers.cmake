# QVT_SANITIZE: the Debug + ASan + UBSan configuration that runs every test.
# QVT_TSAN: ThreadSanitizer; it cannot share a process with ASan.
# QVT_FUZZ: instrument everything for libFuzzer; the targets link the driver.
if(QVT_SANITIZE AND QVT_TSAN)
  message(FATAL_ERROR "QVT_SANITIZE and QVT_TSAN exclude each other; pick one")
endif()

if(QVT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QVT_TSAN)
  # -Wno-tsan: Asio's handler fences (std::atomic_thread_fence) draw a g++
  # warning that TSan ignores them; Asio's scheduler lock orders its handlers.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

if(QVT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QVT_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
