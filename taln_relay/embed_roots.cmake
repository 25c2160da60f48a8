# Writes a C++ source holding the public root certificates of the system's ca-certificates package, one
# PEM text per certificate. Run at build time: cmake -DROOTS_DIR=<dir> -DROOTS_BUNDLE=<file> -DOUT=<file> -P
#
# The package's own certificate files (ROOTS_DIR, e.g. /usr/share/ca-certificates/mozilla) are used in
# name order; certificates that an administrator added to this machine's bundle are left out. Without
# that folder the system bundle (ROOTS_BUNDLE) is split into its certificates instead.
set(pems "")
file(GLOB root_files "${ROOTS_DIR}/*.crt")
list(SORT root_files)
if(root_files)
  foreach(f ${root_files})
    file(READ "${f}" text)
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks "${text}")
    list(APPEND pems ${blocks})
  endforeach()
elseif(EXISTS "${ROOTS_BUNDLE}")
  file(READ "${ROOTS_BUNDLE}" text)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" pems "${text}")
endif()
list(LENGTH pems count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates found in ${ROOTS_DIR} or ${ROOTS_BUNDLE} (install ca-certificates)")
endif()

set(body "")
foreach(pem ${pems})
  string(APPEND body "    R\"PEM(${pem})PEM\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated at build time from the ca-certificates package; do not edit.\n"
  "#include <cstddef>\n#include <string_view>\n\n"
  "namespace taln_relay::detail {\n\n"
  "extern const std::string_view kBuiltinRootPems[];\n"
  "extern const std::size_t kBuiltinRootCount;\n\n"
  "const std::string_view kBuiltinRootPems[] = {\n${body}};\n"
  "const std::size_t kBuiltinRootCount = ${count};\n\n"
  "}  // namespace taln_relay::detail\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
