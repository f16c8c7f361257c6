# libFuzzer targets: fuzz/*_fuzz.cpp, built with clang and -fsanitize=fuzzer.
file(GLOB QUOR_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${QUOR_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE quorcryptapi quortestbus kvtservice kvtcardmodel quorcardapi
                        quorplatform quorcrypto ZLIB::ZLIB)
endforeach()
