# Compiled dependencies of the Windows cross build, as scripts/setup leaves them under
# ORV_MINGW_DEPS (set by the toolchain file): OpenSSL 3 as static libraries and GoogleTest.
#
# OpenSSL is found here, at the top of the tree, so that OpenSSL::SSL and OpenSSL::Crypto exist in
# every module folder with the Windows libraries that the static libraries call into; a module's
# own find_package(OpenSSL) then reuses these targets.
if(NOT ORV_MINGW_DEPS)
  set(ORV_MINGW_DEPS /var/cache/orvmesh-deps/mingw)
endif()

if(NOT OPENSSL_ROOT_DIR)
  set(OPENSSL_ROOT_DIR ${ORV_MINGW_DEPS}/openssl)
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
list(APPEND CMAKE_PREFIX_PATH ${ORV_MINGW_DEPS}/gtest)

find_package(OpenSSL 3)
if(TARGET OpenSSL::Crypto)
  # FindOpenSSL adds ws2_32 and crypt32 for static libraries; the random generator and the
  # certificate store code need the rest.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               ws2_32 crypt32 bcrypt user32 advapi32)
endif()
