# Release builds carry Debian's hardening set, as far as the compiler supports it for its
# target; this file, included by CMakeLists.txt, is the whole of it. The flags go in front of CMAKE_CXX_FLAGS and the linker
# flags, so that CXXFLAGS and LDFLAGS from the user or dpkg-buildflags still apply and win where
# they differ. A _FORTIFY_SOURCE of their own is kept: a second definition with another level
# would be an error under -Werror.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT VESKAN_DOS)
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)
  # Appends flag to hardening where the compiler takes it without a word. CMake's own check lets
  # clang's "argument unused during compilation" pass, which is all clang 14 says of stack clash
  # protection for aarch64, and which -Werror then turns into a failed build.
  function(add_hardening_flag flag)
    string(MAKE_C_IDENTIFIER "veskan_takes${flag}" takes)
    string(APPEND CMAKE_REQUIRED_FLAGS " -Werror")
    check_cxx_compiler_flag(${flag} ${takes})
    if(${takes})
      set(hardening ${hardening} ${flag} PARENT_SCOPE)
    endif()
  endfunction()

  set(hardening "")
  add_hardening_flag(-fstack-protector-strong)
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    list(APPEND hardening -D_FORTIFY_SOURCE=2)
  endif()
  # Windows: MinGW-w64 links its stack protector and checked functions statically from libssp;
  # relro, immediate binding and PIE are ELF's, the PE linker marks the image for ASLR and DEP
  # by default, and Windows probes every stack page already.
  if(NOT WIN32)
    add_hardening_flag(-fstack-clash-protection)
    # Control-flow protection exists for x86 only.
    add_hardening_flag(-fcf-protection)
    check_linker_flag(CXX -Wl,-z,relro,-z,now veskan_links_relro_now)
    if(veskan_links_relro_now)
      foreach(kind EXE SHARED MODULE)
        set(CMAKE_${kind}_LINKER_FLAGS "-Wl,-z,relro,-z,now ${CMAKE_${kind}_LINKER_FLAGS}")
      endforeach()
    endif()
    # A static executable is not position-independent; asked for both, clang warns.
    if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
      set(CMAKE_POSITION_INDEPENDENT_CODE ON)
      include(CheckPIESupported)
      check_pie_supported()
    endif()
  endif()
  list(JOIN hardening " " hardening)
  set(CMAKE_CXX_FLAGS "${hardening} ${CMAKE_CXX_FLAGS}")
endif()
