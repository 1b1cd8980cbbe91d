# The app bundle (scripts/bundle installs the "bundle" component into 栗舟.app and signs it) and the public key the
# host trusts when it checks a bundle's signature before installing it.

# --- the trusted key -----------------------------------------------------------------------------------------------
set(QUILLNEST_RELEASE_PUBLIC_KEY "" CACHE FILEPATH
  "PEM Ed25519 public key that signs release bundles; empty: a development key pair in <build>/signing/")

set(QN_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
file(MAKE_DIRECTORY ${QN_SIGNING_DIR})
find_program(QN_OPENSSL openssl REQUIRED)
if(QUILLNEST_RELEASE_PUBLIC_KEY)
  set(QN_PUBLIC_KEY ${QUILLNEST_RELEASE_PUBLIC_KEY})
else()
  # Made once per build folder; scripts/bundle signs with its private half when given no other key.
  set(QN_DEV_KEY ${QN_SIGNING_DIR}/dev-key.pem)
  if(NOT EXISTS ${QN_DEV_KEY})
    execute_process(COMMAND sh -c "umask 077 && exec \"$0\" genpkey -algorithm ed25519 -out \"$1\""
      ${QN_OPENSSL} ${QN_DEV_KEY} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not make the development signing key ${QN_DEV_KEY}")
    endif()
  endif()
  set(QN_PUBLIC_KEY ${QN_SIGNING_DIR}/dev-key.pub.pem)
  execute_process(COMMAND ${QN_OPENSSL} pkey -in ${QN_DEV_KEY} -pubout -out ${QN_PUBLIC_KEY} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not read the development signing key ${QN_DEV_KEY}")
  endif()
endif()
execute_process(COMMAND ${QN_OPENSSL} pkey -pubin -in ${QN_PUBLIC_KEY} -noout -text
  OUTPUT_VARIABLE key_text ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT key_text MATCHES "^ED25519 Public-Key")
  message(FATAL_ERROR "${QN_PUBLIC_KEY} is not a PEM Ed25519 public key")
endif()
file(READ ${QN_PUBLIC_KEY} QN_TRUSTED_PUBLIC_KEY_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QN_PUBLIC_KEY})
# A copy beside the development key, so scripts and tests can check a signature the way the program does.
configure_file(${QN_PUBLIC_KEY} ${QN_SIGNING_DIR}/trusted-public-key.pem COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TrustedPublicKey.h.in ${CMAKE_BINARY_DIR}/generated/TrustedPublicKey.h @ONLY)
target_include_directories(quillnest-host PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(quillnest-host PUBLIC OpenSSL::Crypto)

# --- the bundle's contents -----------------------------------------------------------------------------------------
# The executables find our libraries in the bundle's lib/ wherever the bundle is copied; Qt comes from the system.
set_target_properties(quillnest quillnest-cli PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
set_target_properties(quillnest-app quillnest-embedder PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS quillnest quillnest-cli RUNTIME DESTINATION bin COMPONENT bundle)
install(TARGETS quillnest-app quillnest-embedder LIBRARY DESTINATION lib COMPONENT bundle)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/icon/hicolor DESTINATION share/icons COMPONENT bundle)
# Not in the build folder itself: a program run from the build tree (build/host/..) must not look like a bundle.
configure_file(${CMAKE_CURRENT_LIST_DIR}/bundle.json.in ${CMAKE_BINARY_DIR}/generated/bundle.json @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/bundle.json DESTINATION . COMPONENT bundle)
