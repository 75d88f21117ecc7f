# Settings fixed when the agent is built or installed. They are compiled into
# the program through build_settings.h; pass -D<NAME>=<value> to cmake to
# change one. The README lists them.

set(ZAVRO_CONNECTION_FILE_KEY "Lq7vR2mNc9TzYe4HbK1sWw==" CACHE STRING
  "Base64 of the 16-byte AES-128 key that decrypts init1e/init2e of the connection file")
set(ZAVRO_ERROR_REPORTING_DSN "" CACHE STRING
  "Error-reporting endpoint (DSN); empty turns error reporting off")
set(ZAVRO_DEFAULT_API_HOST "https://api.zavro.cloud" CACHE STRING
  "Login server used when neither the connection file nor the last login data names one")
set(ZAVRO_DEFAULT_WS_HOST "ws.zavro.cloud" CACHE STRING
  "Wake-up server used when nothing else names one")
set(ZAVRO_KEY_PASSPHRASE_TEXT "ZavroAgentKeyPhrase1" CACHE STRING
  "Fixed 20-character text from which the private key's pass phrase is built")
set(ZAVRO_MACHINE_DIGEST_SALT "Zv7Qm2Lp9Xr4Tk" CACHE STRING
  "Salt of the machine-identity digest (14 letters and digits; never change it once released)")
set(ZAVRO_MACHINE_DIGEST_SEPARATOR "|" CACHE STRING
  "Separator of the machine-identity digest (never change it once released)")
set(ZAVRO_CA_FILE_NAME "cacert.pem" CACHE STRING
  "The agent's own CA certificate file, relative to the agent root")

string(LENGTH "${ZAVRO_KEY_PASSPHRASE_TEXT}" _len)
if(NOT _len EQUAL 20)
  message(FATAL_ERROR "ZAVRO_KEY_PASSPHRASE_TEXT must be 20 characters")
endif()
if(NOT ZAVRO_MACHINE_DIGEST_SALT MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "ZAVRO_MACHINE_DIGEST_SALT must be letters and digits")
endif()

set(ZAVRO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${ZAVRO_GENERATED_DIR}/zavro_agent/build_settings.h @ONLY)
