# The transport settings: whether the built-in server address may be plain
# http, and the vendor's own certificate authority, compiled in.

# The server's list decides what runs on the customer's computer; over plain
# http anyone on the way could answer it. A build that cannot reach its own
# built-in server is refused here rather than by every copy at start.
string(REGEX MATCH "^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*)" _dlm_url "${DLM_SERVER_URL}")
string(TOLOWER "${CMAKE_MATCH_1}" _dlm_scheme)
string(REGEX REPLACE "^.*@" "" _dlm_host "${CMAKE_MATCH_2}")
if(_dlm_host MATCHES "^\\[")
  string(REGEX REPLACE "\\].*$" "]" _dlm_host "${_dlm_host}")
else()
  string(REGEX REPLACE ":.*$" "" _dlm_host "${_dlm_host}")
endif()
string(TOLOWER "${_dlm_host}" _dlm_host)
if(_dlm_scheme STREQUAL "http" AND NOT DLM_ALLOW_PLAIN_HTTP
   AND NOT _dlm_host MATCHES "^(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])$")
  message(FATAL_ERROR "DLM_SERVER_URL ${DLM_SERVER_URL} is plain http to a server other than loopback: "
    "anyone on a customer's network path could replace its file list. Use https, or configure with "
    "-DDLM_ALLOW_PLAIN_HTTP=ON to build such a program anyway.")
endif()
if(DLM_ALLOW_PLAIN_HTTP)
  message(WARNING "DLM_ALLOW_PLAIN_HTTP=ON: this program accepts a plain http transaction server; "
    "do not give it to customers.")
endif()

set(DLM_EXTRA_CA_PEM "")
if(DLM_EXTRA_CA_FILE)
  if(NOT IS_ABSOLUTE "${DLM_EXTRA_CA_FILE}" OR NOT EXISTS "${DLM_EXTRA_CA_FILE}")
    message(FATAL_ERROR "DLM_EXTRA_CA_FILE must be the absolute path of a PEM file: ${DLM_EXTRA_CA_FILE}")
  endif()
  file(READ "${DLM_EXTRA_CA_FILE}" DLM_EXTRA_CA_PEM)
  if(NOT DLM_EXTRA_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----" OR DLM_EXTRA_CA_PEM MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "DLM_EXTRA_CA_FILE ${DLM_EXTRA_CA_FILE} must hold PEM certificates only")
  endif()
  # A new authority in the same file rebuilds the program.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DLM_EXTRA_CA_FILE}")
endif()
