cmake_minimum_required(VERSION 3.25)
# Builds the built-in trust store from the machine's public root store (Debian's ca-certificates) as a
# C++ source holding the PEM bundle: entries "title\n====\n<PEM>\n" separated by one blank line, LF line
# ends, one NUL after the text (the string literal's terminator, counted in the length).
#   cmake -DCERT_DIR=/usr/share/ca-certificates/mozilla -DCONF=/etc/ca-certificates.conf
#         -DBUNDLE=/etc/ssl/certs/ca-certificates.crt -DOUT=trust_store.cpp -P make_trust_store.cmake

set(disabled "")
if(EXISTS "${CONF}")
  file(STRINGS "${CONF}" conf_lines REGEX "^!")
  foreach(line ${conf_lines})
    string(SUBSTRING "${line}" 1 -1 name)
    list(APPEND disabled "${name}")
  endforeach()
endif()

set(entries "")
set(count 0)
macro(add_entry title pem)
  string(LENGTH "${title}" title_length)
  string(REPEAT "=" ${title_length} underline)
  if(count GREATER 0)
    string(APPEND entries "\n")
  endif()
  string(APPEND entries "${title}\n${underline}\n${pem}\n")
  math(EXPR count "${count} + 1")
endmacro()

set(pem_regex "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----")
file(GLOB certs "${CERT_DIR}/*.crt")
list(SORT certs)
foreach(cert ${certs})
  get_filename_component(name "${cert}" NAME)
  get_filename_component(dir "${cert}" DIRECTORY)
  get_filename_component(group "${dir}" NAME)
  if("${group}/${name}" IN_LIST disabled)
    continue()
  endif()
  file(READ "${cert}" text)
  string(REPLACE "\r" "" text "${text}")
  string(REGEX MATCH "${pem_regex}" pem "${text}")
  if(NOT pem)
    continue()
  endif()
  get_filename_component(title "${cert}" NAME_WE)
  string(REPLACE "_" " " title "${title}")
  add_entry("${title}" "${pem}")
endforeach()

# Without the per-certificate files, fall back to the merged bundle with numbered titles.
if(count EQUAL 0 AND EXISTS "${BUNDLE}")
  file(READ "${BUNDLE}" text)
  string(REPLACE "\r" "" text "${text}")
  string(REGEX MATCHALL "${pem_regex}" pems "${text}")
  set(n 0)
  foreach(pem ${pems})
    math(EXPR n "${n} + 1")
    add_entry("Root certificate ${n}" "${pem}")
  endforeach()
endif()

if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates found in ${CERT_DIR} or ${BUNDLE} (install ca-certificates)")
endif()

string(FIND "${entries}" ")pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "trust store text clashes with the raw string delimiter")
endif()

file(WRITE "${OUT}.tmp"
  "// Generated from the machine's root certificates at build time; do not edit.\n"
  "#include <stddef.h>\n\n"
  "namespace tarsk {\n"
  "extern const char trust_store_text[];\n"
  "extern const size_t trust_store_length;\n"
  "extern const size_t trust_store_count;\n"
  "const char trust_store_text[] = R\"pem(${entries})pem\";\n"
  "const size_t trust_store_length = sizeof(trust_store_text);\n"
  "const size_t trust_store_count = ${count};\n"
  "} // namespace tarsk\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
