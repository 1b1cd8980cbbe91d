# What the update service trusts: the Ed25519 key that signs release manifests and the certificate authority of the
# update server (besides the system's roots). Release builds name both; otherwise a development key and a
# development CA are made once per build folder in <build>/signing/, whose private halves the tests use to sign
# manifests and to issue a loopback server's certificate. Both reach the library as ":/assets/update-public.pem"
# and ":/assets/server-ca.pem".
set(QUILLNEST_UPDATE_PUBLIC_KEY "" CACHE FILEPATH
  "PEM Ed25519 public key that signs update manifests; empty: a development key pair in <build>/signing/")
set(QUILLNEST_SERVER_CA "" CACHE FILEPATH
  "PEM certificate(s) of the update server's authority; empty: a development CA in <build>/signing/")

set(QN_ASSETS_DIR ${CMAKE_BINARY_DIR}/generated/update-assets)
file(MAKE_DIRECTORY ${QN_ASSETS_DIR}/assets)

if(QUILLNEST_UPDATE_PUBLIC_KEY)
  set(QN_UPDATE_KEY_PUB ${QUILLNEST_UPDATE_PUBLIC_KEY})
else()
  set(QN_UPDATE_KEY ${QN_SIGNING_DIR}/update-key.pem)
  set(QN_UPDATE_KEY_PUB ${QN_SIGNING_DIR}/update-key.pub.pem)
  if(NOT EXISTS ${QN_UPDATE_KEY})
    execute_process(COMMAND sh -c "umask 077 && exec \"$0\" genpkey -algorithm ed25519 -out \"$1\""
      ${QN_OPENSSL} ${QN_UPDATE_KEY} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not make the development update key ${QN_UPDATE_KEY}")
    endif()
  endif()
  execute_process(COMMAND ${QN_OPENSSL} pkey -in ${QN_UPDATE_KEY} -pubout -out ${QN_UPDATE_KEY_PUB}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not read the development update key ${QN_UPDATE_KEY}")
  endif()
endif()

if(QUILLNEST_SERVER_CA)
  set(QN_SERVER_CA ${QUILLNEST_SERVER_CA})
else()
  set(QN_SERVER_CA_KEY ${QN_SIGNING_DIR}/server-ca.key.pem)
  set(QN_SERVER_CA ${QN_SIGNING_DIR}/server-ca.pem)
  if(NOT EXISTS ${QN_SERVER_CA})
    execute_process(COMMAND sh -c "umask 077 && exec \"$0\" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
-nodes -days 3650 -subj '/CN=Quillnest development update CA' -addext basicConstraints=critical,CA:TRUE \
-addext keyUsage=critical,keyCertSign,cRLSign -keyout \"$1\" -out \"$2\""
      ${QN_OPENSSL} ${QN_SERVER_CA_KEY} ${QN_SERVER_CA} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(failed)
      message(FATAL_ERROR "could not make the development update CA ${QN_SERVER_CA}")
    endif()
  endif()
endif()

configure_file(${QN_UPDATE_KEY_PUB} ${QN_ASSETS_DIR}/assets/update-public.pem COPYONLY)
configure_file(${QN_SERVER_CA} ${QN_ASSETS_DIR}/assets/server-ca.pem COPYONLY)
qt_add_resources(quillnest-app update-trust PREFIX / BASE ${QN_ASSETS_DIR}
  FILES ${QN_ASSETS_DIR}/assets/update-public.pem ${QN_ASSETS_DIR}/assets/server-ca.pem)

# The update server's address (an https origin). Empty: the program checks for nothing unless the setting
# "updateServer" or QUILLNEST_UPDATE_SERVER names one.
set(QUILLNEST_UPDATE_SERVER "" CACHE STRING "https origin of the update server; empty: no update checks")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/app/services/suite/SuiteService.cpp DIRECTORY ${PROJECT_SOURCE_DIR}/app
  APPEND PROPERTY COMPILE_DEFINITIONS QN_UPDATE_SERVER="${QUILLNEST_UPDATE_SERVER}")
