// The service's TLS identity: a private CA and a server certificate signed by it, made on first
// start and kept in the state folder.
#pragma once

#include <string>

namespace service
{

struct CertPaths {
	std::string ca;   // CA certificate to give to clients (TOVRIN_EXTRA_CA_FILE)
	std::string cert; // server certificate
	std::string key;  // server private key (mode 0600)
};

// Uses dir/cert.pem and dir/key.pem when both exist; otherwise makes the CA and the certificate
// (for "localhost", 127.0.0.1, ::1 and the machine's host name) and writes them there.
bool certs_ensure(const std::string &dir, CertPaths *paths, std::string *error);
// Whether the certificate chain and its key load and belong together.
bool certs_loadable(const std::string &cert, const std::string &key, std::string *error);

} // namespace service
